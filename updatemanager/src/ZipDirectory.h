#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// One entry of a zip archive's central directory, as far as unpacking needs it.
struct ZipDirectoryEntry
{
    std::string name;
    uint8_t hostSystem = 0;          // upper byte of "version made by": 3 Unix, 19 OS X, 0 MS-DOS
    uint32_t externalAttributes = 0; // archives made on Unix keep the file mode in the upper 16 bits
    uint64_t uncompressedSize = 0;   // as the directory declares it (zip64 sizes included)
};

inline constexpr uint8_t kZipHostUnix = 3;
inline constexpr uint8_t kZipHostOsx = 19;

// Reads the central directory of the zip archive in `in` (zip64 included). Poco 1.11 neither
// exposes the entries' attributes nor notices input without a directory (an empty file, random
// bytes and a truncated download all "extract" without complaint), so this is also what tells a
// complete zip archive from anything else. Empty when there is no readable, consistent directory.
// Leaves the stream's position and state undefined.
std::optional<std::vector<ZipDirectoryEntry>> ReadZipDirectory(std::istream& in);

// The number of entries the archive's end record declares (zip64 included), read from the tail
// only, so that an absurd count can be refused before the directory is read. Empty when there is
// no end record. Leaves the stream's position and state undefined.
std::optional<uint64_t> ReadZipEntryCount(std::istream& in);

} // namespace Velmora::UpdateManager
