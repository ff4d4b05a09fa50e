#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
    uint16_t flags = 0;              // general purpose bits (bit 0: encrypted)
    uint16_t method = 0;             // 0 stored, 8 deflated
    uint32_t crc32 = 0;              // of the uncompressed bytes
    uint32_t externalAttributes = 0; // archives made on Unix keep the file mode in the upper 16 bits
    uint64_t compressedSize = 0;     // the sizes and the offset as the directory declares them,
    uint64_t uncompressedSize = 0;   // zip64 values included
    uint64_t localHeaderOffset = 0;
};

inline constexpr uint8_t kZipHostUnix = 3;
inline constexpr uint8_t kZipHostOsx = 19;
inline constexpr uint16_t kZipStored = 0;
inline constexpr uint16_t kZipDeflated = 8;

// Reads the central directory of the zip archive open at `fd` (zip64 included), with pread: the
// descriptor's position is neither used nor moved. The directory is also what tells a complete zip
// archive from anything else (an empty file, random bytes, a truncated download). Empty when there
// is no readable, consistent directory.
std::optional<std::vector<ZipDirectoryEntry>> ReadZipDirectory(int fd);

// The number of entries the archive's end record declares (zip64 included), read from the tail
// only, so that an absurd count can be refused before the directory is read. Empty when there is
// no end record.
std::optional<uint64_t> ReadZipEntryCount(int fd);

// Reads the data of an archive's entries, as the directory describes them, in large blocks.
//
// Threads: one thread at a time; several readers may share a descriptor.
class ZipEntryReader
{
public:
    // Blocks handed to the sink are at most this large.
    static constexpr std::size_t kBlockSize = 256 * 1024;

    // `fd`: the archive, open for reading, for as long as the reader is used.
    explicit ZipEntryReader(int fd);

    // How reading an entry ended.
    struct Result
    {
        enum class Outcome
        {
            Complete,    // every byte was given to the sink and checked
            NotFound,    // no local header at the entry's offset, or one for another name
            Unsupported, // encrypted, or compressed with a method other than stored or deflated
            Corrupt,     // the data is cut short, does not decode, or misses its size or CRC-32
            Stopped,     // the sink returned false (it knows why)
        };
        Outcome outcome = Outcome::Complete;
        std::string why; // for Unsupported and Corrupt, a few words
    };
    using Sink = std::function<bool(const char* data, std::size_t size)>;

    // The file the bytes of an entry go to, for stored entries of at least kCopyThreshold bytes:
    // those are copied from the archive file to file inside the kernel rather than through this
    // process, while a second thread reads them for their CRC-32. `open` gives the file's
    // descriptor, open for writing at the place the bytes go (it may open the file on its first
    // call), or -1 when there is none (it knows why; the outcome is Stopped). `failed` is told the
    // error of a copy that failed (the outcome is then Stopped too). Where the kernel cannot copy
    // between the two files, the bytes go to the sink as usual.
    struct CopyTarget
    {
        std::function<int()> open;
        std::function<void(int error)> failed;
    };
    static constexpr uint64_t kCopyThreshold = 1024 * 1024;

    // Gives the entry's bytes, decompressed, to `sink` in order, in blocks of at most kBlockSize
    // (or, for a large stored entry, copies them to `target` when there is one). The local header
    // at the entry's offset must name the entry as the directory does, the data must lie inside
    // the archive, and what it decodes to must come to the declared size and CRC-32: a deflated
    // entry that would grow past its declared size is stopped there. Nothing is given for an entry
    // found missing or unsupported; a corrupt one may fail after some blocks.
    Result Read(const ZipDirectoryEntry& entry, const Sink& sink, const CopyTarget* target = nullptr);

private:
    Result ReadStored(uint64_t offset, const ZipDirectoryEntry& entry, const Sink& sink);
    Result CopyStored(uint64_t offset, const ZipDirectoryEntry& entry, const Sink& sink,
                      const CopyTarget& target);
    // Gives the bytes from `offset` to `end` to the sink in blocks; false (with `result` set) when
    // they cannot be read or the sink stops.
    bool PassOn(uint64_t offset, uint64_t end, const Sink& sink, uint32_t* crc, Result& result);
    Result ReadDeflated(uint64_t offset, const ZipDirectoryEntry& entry, const Sink& sink);
    // Fills `size` bytes of `buffer` from `offset`; false when the archive ends or a read fails.
    bool ReadFully(uint64_t offset, char* buffer, std::size_t size);

    int fd;
    uint64_t fileSize = 0;
    std::vector<char> input;
    std::vector<char> output;
};

} // namespace Velmora::UpdateManager
