// Arbitrary bytes as a downloaded archive, through the central-directory reader that decides
// whether a file is a complete zip archive and which file modes its entries carry: nothing may
// crash, hang or read out of bounds, and every entry it returns lies inside the input.
#include "FuzzSandbox.h"
#include "platform/SafeFile.h"
#include "updatemanager/src/ZipDirectory.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string problem;
    const auto file = Velmora::Platform::OpenRegularFile(FuzzInputFile(data, size),
                                                         Velmora::Platform::OpenFor::Read, problem);
    if (!file.IsOpen())
        std::abort();
    // The declared count is read from the tail alone, before the directory: it must cope too.
    (void)Velmora::UpdateManager::ReadZipEntryCount(file.Get());
    auto entries = Velmora::UpdateManager::ReadZipDirectory(file.Get());
    if (entries)
    {
        size_t names = 0;
        for (const auto& entry : *entries)
            names += entry.name.size() + 46;
        // Each entry takes at least its fixed header and name in the input.
        if (names > size)
            std::abort();
    }
    return 0;
}
