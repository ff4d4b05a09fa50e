// Loads arbitrary bytes as a log configuration and logs through it: texts and lines may come
// out, nothing may crash or hang.
#include "basictools/CLog.h"
#include "fuzz/FuzzSandbox.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string>

namespace
{
class NullBuffer : public std::streambuf
{
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// A private home folder: log files named by the input land only there.
void MakeHome(const std::filesystem::path& home)
{
    setenv("HOME", home.c_str(), 1);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Never freed: standard output still points at it while the process exits.
    static NullBuffer* sink = new NullBuffer;
    std::cout.rdbuf(sink);
    const std::filesystem::path& sandbox = FuzzSandbox(MakeHome);

    // Path separators would let the input name any file on the machine; without them every
    // log file goes to the sandbox's desktop folder.
    std::string config(reinterpret_cast<const char*>(data), size);
    for (char& c : config)
    {
        if (c == '/' || c == '\\')
            c = '_';
    }
    std::filesystem::create_directories(sandbox / "Desktop");
    const std::string path = (sandbox / "log.conf").string();
    WriteFuzzFile(path, config);

    CLog* log = CLog::GetInstance();
    log->LoadConfig(path, size % 2 == 0, true);
    log->Log("web", LogLevel::Warning, "fuzz ", size);
    log->Log("install", LogLevel::Debug, "fuzz");
    CLog::DestroyInstance();

    std::error_code ignored;
    std::filesystem::remove_all(sandbox / "Desktop", ignored);
    return 0;
}
