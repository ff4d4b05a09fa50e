// Reads arbitrary bytes as the confirm file of a download: confirm files lie in a folder that
// other users can reach, so whatever they hold may only make the download untrusted.
#include "fuzz/FuzzSandbox.h"
#include "updatemanager/src/ConfirmFile.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{
// A 10-byte "download" whose confirm file is the input.
void MakeDownload(const std::filesystem::path& folder)
{
    WriteFuzzFile(folder / "installer.dmg", "0123456789");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Velmora::UpdateManager;
    const std::string download = (FuzzSandbox(MakeDownload) / "installer.dmg").string();
    const std::string confirm = ConfirmPathOf(download);
    WriteFuzzFile(confirm, data, size);
    const std::string extension = InstallerExtension(download);
    if (CheckConfirmFile(download, confirm) && !std::filesystem::exists(confirm))
        std::abort(); // a trusted download keeps its confirm file
    (void)extension;
    return 0;
}
