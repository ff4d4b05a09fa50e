// Loads arbitrary bytes as a scanner definition file and scans every product it describes. Entries
// may be rejected with log lines and an unknown macro may raise Velmora::CException; nothing else
// may escape, crash or hang. The finders read whatever paths the input names, so the sandbox
// holds a bundle and a version file for "<user>" paths to reach.
#include "basictools/CException.h"
#include "basictools/CLog.h"
#include "updatemanager/src/scanner/Scanner.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// A plain array, so that it is still there when the exit handler removes the folder.
char sandboxName[] = "/tmp/scanner_definition_fuzz-XXXXXX";

void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::filesystem::path Sandbox()
{
    static bool made = []
    {
        if (!mkdtemp(sandboxName))
            std::abort();
        setenv("HOME", sandboxName, 1);
        const std::filesystem::path home(sandboxName);
        WriteFile(home / "Apps/Foo.app/Contents/Info.plist",
                  "<plist><dict><key>CFBundleVersion</key><string>1.2.3</string></dict></plist>");
        WriteFile(home / "Apps/Empty.app/Contents/Info.plist", "<plist><dict/></plist>");
        WriteFile(home / "foo.json", R"({"version":"2.0"})");
        WriteFile(home / "bad.json", R"({"name":"no version"})");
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
    const std::string path = (Sandbox() / "definition.json").string();
    if (FILE* file = std::fopen(path.c_str(), "wb"))
    {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }

    for (const char* platform : {"mac", ""})
    {
        Velmora::UpdateManager::Scanner scanner("", platform);
        try
        {
            scanner.Load(path);
        }
        catch (const Velmora::CException&)
        {
            // The one exception a definition file may cause; the scanner then holds nothing.
            if (!scanner.Descriptions().empty())
                std::abort();
            continue;
        }
        std::vector<Velmora::UpdateManager::ProductKey> keys;
        for (const auto& description : scanner.Descriptions())
            keys.push_back(description.key);
        for (const auto& key : keys)
        {
            if (scanner.Scan(key).key != key)
                std::abort();
        }
    }
    return 0;
}
