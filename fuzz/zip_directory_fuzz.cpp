// Arbitrary bytes as a downloaded archive, through the central-directory reader that decides
// whether a file is a complete zip archive and which file modes its entries carry: nothing may
// crash, hang or read out of bounds, and every entry it returns lies inside the input.
#include "updatemanager/src/ZipDirectory.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    // The declared count is read from the tail alone, before the directory: it must cope too.
    (void)Velmora::UpdateManager::ReadZipEntryCount(in);
    auto entries = Velmora::UpdateManager::ReadZipDirectory(in);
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
