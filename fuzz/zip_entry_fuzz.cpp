// Arbitrary bytes as a downloaded archive, through the reader that unpacks its entries: local
// headers, stored and deflated data, sizes and CRC-32s. Nothing may crash, hang or read out of
// bounds, and no entry may give more bytes than its directory record declares.
#include "FuzzSandbox.h"
#include "platform/SafeFile.h"
#include "updatemanager/src/ZipDirectory.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string problem;
    const auto file = Velmora::Platform::OpenRegularFile(FuzzInputFile(data, size),
                                                         Velmora::Platform::OpenFor::Read, problem);
    if (!file.IsOpen())
        std::abort();
    const auto entries = ReadZipDirectory(file.Get());
    if (!entries)
        return 0;
    ZipEntryReader reader(file.Get());
    // Entries may share their data; a few are enough to reach every path.
    size_t read = 0;
    for (const ZipDirectoryEntry& entry : *entries)
    {
        if (++read > 16)
            break;
        uint64_t given = 0;
        const auto result = reader.Read(entry,
                                        [&](const char*, size_t block)
                                        {
                                            given += block;
                                            return block <= ZipEntryReader::kBlockSize;
                                        });
        if (given > entry.uncompressedSize ||
            (result.outcome == ZipEntryReader::Result::Outcome::Complete && given != entry.uncompressedSize))
            std::abort();
    }
    return 0;
}
