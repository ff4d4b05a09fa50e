// Loads arbitrary bytes as a scanner definition file and scans every product it describes. Entries
// may be rejected with log lines and an unknown macro may raise Velmora::CException; nothing else
// may escape, crash or hang. The finders read whatever paths the input names, so the sandbox
// holds a bundle and a version file for "<user>" paths to reach.
#include "basictools/CException.h"
#include "basictools/CLog.h"
#include "fuzz/FuzzSandbox.h"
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

void Prepare(const std::filesystem::path& home)
{
    setenv("HOME", home.c_str(), 1);
    WriteFuzzFile(home / "Apps/Foo.app/Contents/Info.plist",
                  "<plist><dict><key>CFBundleVersion</key><string>1.2.3</string></dict></plist>");
    WriteFuzzFile(home / "Apps/Empty.app/Contents/Info.plist", "<plist><dict/></plist>");
    WriteFuzzFile(home / "foo.json", R"({"version":"2.0"})");
    WriteFuzzFile(home / "bad.json", R"({"name":"no version"})");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSandbox(Prepare);
    const std::string path = FuzzInputFile(data, size);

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
