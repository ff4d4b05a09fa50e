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

// A private home and working folder: log files named by the input land only there.
const std::filesystem::path& Sandbox()
{
    static std::filesystem::path folder = []
    {
        char name[] = "/tmp/logconfig_fuzz-XXXXXX";
        std::filesystem::path made = mkdtemp(name) ? name : "/tmp";
        setenv("HOME", made.c_str(), 1);
        std::filesystem::current_path(made);
        return made;
    }();
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NullBuffer sink;
    static std::streambuf* original = std::cout.rdbuf(&sink);
    (void)original;
    const auto& sandbox = Sandbox();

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
    std::cout.rdbuf(&sink);

    std::error_code ignored;
    std::filesystem::remove_all(sandbox / "Desktop", ignored);
    return 0;
}
