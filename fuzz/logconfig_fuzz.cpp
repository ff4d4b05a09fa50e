// Loads arbitrary bytes as a log configuration and logs through it: texts and lines may come
// out, nothing may crash or hang.
#include "basictools/CLog.h"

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

// A private home folder: log files named by the input land only there. A plain array, so that it
// is still there when the exit handler removes the folder.
char sandboxName[] = "/tmp/logconfig_fuzz-XXXXXX";

std::filesystem::path Sandbox()
{
    static bool made = []
    {
        if (!mkdtemp(sandboxName))
            std::abort();
        setenv("HOME", sandboxName, 1);
        std::atexit(
            []
            {
                std::error_code ignored;
                std::filesystem::remove_all(sandboxName, ignored);
            });
        return true;
    }();
    (void)made;
    return sandboxName;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Never freed: standard output still points at it while the process exits.
    static NullBuffer* sink = new NullBuffer;
    std::cout.rdbuf(sink);
    const std::filesystem::path sandbox = Sandbox();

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
    if (FILE* file = std::fopen(path.c_str(), "wb"))
    {
        std::fwrite(config.data(), 1, config.size(), file);
        std::fclose(file);
    }

    CLog* log = CLog::GetInstance();
    log->LoadConfig(path, size % 2 == 0, true);
    log->Log("web", LogLevel::Warning, "fuzz ", size);
    log->Log("install", LogLevel::Debug, "fuzz");
    CLog::DestroyInstance();

    std::error_code ignored;
    std::filesystem::remove_all(sandbox / "Desktop", ignored);
    return 0;
}
