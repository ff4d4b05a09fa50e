// Reads arbitrary bytes as the confirm file of a download: confirm files lie in a folder that
// other users can reach, so whatever they hold may only make the download untrusted.
#include "updatemanager/src/ConfirmFile.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{
// A private folder with a 10-byte "download"; a plain array so that it is still there when the
// exit handler removes the folder.
char sandboxName[] = "/tmp/confirm_file_fuzz-XXXXXX";

const std::string& Download()
{
    static const std::string path = []
    {
        if (!mkdtemp(sandboxName))
            std::abort();
        std::atexit(
            []
            {
                std::error_code ignored;
                std::filesystem::remove_all(sandboxName, ignored);
            });
        const std::string file = std::string(sandboxName) + "/installer.dmg";
        std::ofstream(file, std::ios::binary) << "0123456789";
        return file;
    }();
    return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Velmora::UpdateManager;
    const std::string& download = Download();
    const std::string confirm = ConfirmPathOf(download);
    std::ofstream(confirm, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const std::string extension = InstallerExtension(download);
    if (CheckConfirmFile(download, confirm) && !std::filesystem::exists(confirm))
        std::abort(); // a trusted download keeps its confirm file
    (void)extension;
    return 0;
}
