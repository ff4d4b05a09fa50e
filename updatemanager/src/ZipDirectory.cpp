/*
 * Reads a zip archive's layout through positioned reads. The end record is found by scanning the
 * file's tail backwards, and followed to a zip64 end record when its fields are saturated; it
 * gives the central directory's place, which ReadZipDirectory walks header by header into entries.
 * ZipEntryReader checks an entry's local header against its directory entry, then sends the data
 * down one of three paths: inflating deflated data, passing stored data to the sink in blocks, or,
 * for large stored entries with a target, copying inside the kernel while a second thread computes
 * the CRC-32. Every path checks the declared size and CRC-32, and the reader's buffers are reused
 * from one call to the next.
 */
#include "updatemanager/src/ZipDirectory.h"

#include "updatemanager/src/Crc32.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::UpdateManager
{

namespace
{

uint16_t Read16(const unsigned char* p)
{
    // Zip fields are little-endian: the bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Read32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Read64(const unsigned char* p)
{
    // The low 32 bits come first, in bytes 0 to 3.
    return Read32(p) | (static_cast<uint64_t>(Read32(p + 4)) << 32);
}

// Fills `size` bytes from `offset`; false when the file ends first or a read fails.
bool PreadFully(int fd, uint64_t offset, char* buffer, size_t size)
{
    while (size > 0)
    {
        // pread may return fewer bytes than asked, so the loop advances buffer, size and offset
        // together until all are filled.
        const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // A return of zero means the file ended before `size` bytes were filled, and it fails the
        // same way a read error does.
        if (got <= 0)
            return false;
        buffer += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool ReadAt(int fd, uint64_t offset, size_t size, std::vector<unsigned char>& buffer)
{
    // The buffer is resized before the read, so after a failure its contents are meaningless;
    // every caller discards it on false.
    buffer.resize(size);
    return PreadFully(fd, offset, reinterpret_cast<char*>(buffer.data()), size);
}

std::optional<uint64_t> FileSize(int fd)
{
    struct stat info;
    // A negative size is refused rather than cast into a huge unsigned one.
    if (::fstat(fd, &info) != 0 || info.st_size < 0)
        return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

// Where the central directory lies and how many entries it declares.
struct EndRecord
{
    // Kept so that callers can bound offsets without a second fstat.
    uint64_t fileSize = 0;
    uint64_t count = 0;
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0;
};

std::optional<EndRecord> ReadEndRecord(int fd)
{
    // The fixed part of the end record: signature, disk numbers, the two entry counts, the
    // directory's size and offset, and the comment length.
    constexpr uint64_t kEndRecordSize = 22;
    const std::optional<uint64_t> size = FileSize(fd);
    if (!size || *size < kEndRecordSize)
        return std::nullopt;
    const uint64_t fileSize = *size;

    // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
    uint64_t tailSize = std::min<uint64_t>(fileSize, kEndRecordSize + 0xFFFF);
    std::vector<unsigned char> tail;
    // For a file shorter than 22 + 65535 bytes, the whole file is the tail.
    if (!ReadAt(fd, fileSize - tailSize, tailSize, tail))
        return std::nullopt;
    std::optional<uint64_t> recordPos;
    // Walks i from tailSize - 22 down to 0, so the candidate nearest the end wins. A candidate
    // counts only when its comment length reaches exactly to the file's end. For a 100-byte
    // archive with no comment, i = 78 and 78 + 22 + 0 = 100. This also rejects a signature that
    // appears inside a comment.
    for (uint64_t i = tailSize - kEndRecordSize + 1; i-- > 0;)
    {
        const unsigned char* p = tail.data() + i;
        if (Read32(p) == 0x06054b50 && i + kEndRecordSize + Read16(p + 20) == tailSize)
        {
            recordPos = i;
            break;
        }
    }
    if (!recordPos)
        return std::nullopt;
    const unsigned char* record = tail.data() + *recordPos;
    uint64_t recordOffset = fileSize - tailSize + *recordPos;
    // The total entry count sits at offset 10, the directory size at 12 and the directory offset
    // at 16.
    uint64_t count = Read16(record + 10);
    uint64_t directorySize = Read32(record + 12);
    uint64_t directoryOffset = Read32(record + 16);

    // A saturated field means the real value lives in the zip64 end record.
    if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
    {
        // Zip64: a locator just before the end record points at the larger end record.
        std::vector<unsigned char> locator;
        // The 20-byte locator must sit directly before the end record; at its offset 8 it holds
        // the zip64 end record's absolute offset.
        if (recordOffset < 20 || !ReadAt(fd, recordOffset - 20, 20, locator) ||
            Read32(locator.data()) != 0x07064b50)
            return std::nullopt;
        std::vector<unsigned char> record64;
        // An offset beyond the file makes the read fail. In the 56 bytes read, the count sits at
        // 32, the size at 40 and the offset at 48.
        if (!ReadAt(fd, Read64(locator.data() + 8), 56, record64) || Read32(record64.data()) != 0x06064b50)
            return std::nullopt;
        count = Read64(record64.data() + 32);
        directorySize = Read64(record64.data() + 40);
        directoryOffset = Read64(record64.data() + 48);
    }
    return EndRecord{fileSize, count, directorySize, directoryOffset};
}

// The sizes and offset of a directory entry. A zip64 entry keeps those whose 32-bit field holds
// 0xFFFFFFFF in its extra field (id 1), in this order, each only when its field is so marked.
void ReadSizes(const unsigned char* header, const unsigned char* extra, size_t extraLength,
               ZipDirectoryEntry& entry)
{
    // In a central header, the compressed size sits at 20, the uncompressed size at 24 and the
    // local header's offset at 42.
    entry.uncompressedSize = Read32(header + 24);
    entry.compressedSize = Read32(header + 20);
    entry.localHeaderOffset = Read32(header + 42);
    uint64_t* const fields[] = {&entry.uncompressedSize, &entry.compressedSize, &entry.localHeaderOffset};
    // Walks the extra field's blocks, each a 16-bit id and length followed by its data; a block
    // whose length runs past the field ends the walk and leaves the 32-bit values.
    for (size_t pos = 0; pos + 4 <= extraLength;)
    {
        uint16_t id = Read16(extra + pos);
        size_t length = Read16(extra + pos + 2);
        if (pos + 4 + length > extraLength)
            break;
        if (id == 0x0001)
        {
            size_t at = 0;
            for (uint64_t* field : fields)
            {
                if (*field != 0xFFFFFFFF)
                    continue;
                // A short block fills what it can. For example, with the uncompressed size and the
                // offset marked but only 8 bytes present, only the uncompressed size is replaced
                // and the offset stays 0xFFFFFFFF.
                if (at + 8 > length)
                    break;
                *field = Read64(extra + pos + 4 + at);
                at += 8;
            }
            // Only the first zip64 block is used.
            return;
        }
        pos += 4 + length;
    }
}

// What a corrupt entry is told by, in the words Poco's decompressor used.
constexpr const char* kCrcMismatch = "CRC mismatch";
constexpr const char* kSizeMismatch = "Filesizes do not match";
constexpr const char* kPastTheEnd = "Data runs past the end of the archive";

} // namespace

// Reads only the tail, so its cost does not grow with a huge declared directory.
std::optional<uint64_t> ReadZipEntryCount(int fd)
{
    std::optional<EndRecord> end = ReadEndRecord(fd);
    if (!end)
        return std::nullopt;
    return end->count;
}

std::optional<std::vector<ZipDirectoryEntry>> ReadZipDirectory(int fd)
{
    std::optional<EndRecord> end = ReadEndRecord(fd);
    if (!end)
        return std::nullopt;
    const uint64_t fileSize = end->fileSize;
    const uint64_t count = end->count;
    const uint64_t directorySize = end->directorySize;
    const uint64_t directoryOffset = end->directoryOffset;
    // The comparison is written with a subtraction so that offset plus size cannot overflow.
    if (directoryOffset > fileSize || directorySize > fileSize - directoryOffset)
        return std::nullopt;

    std::vector<unsigned char> directory;
    if (!ReadAt(fd, directoryOffset, static_cast<size_t>(directorySize), directory))
        return std::nullopt;
    std::vector<ZipDirectoryEntry> entries;
    size_t pos = 0;
    constexpr size_t kHeaderSize = 46;
    // The walk stops at the first bytes that do not carry a central header signature.
    while (pos + kHeaderSize <= directory.size() && Read32(directory.data() + pos) == 0x02014b50)
    {
        const unsigned char* h = directory.data() + pos;
        size_t nameLength = Read16(h + 28);
        // A header's full length is 46 fixed bytes plus its name, extra field and comment.
        size_t total = kHeaderSize + nameLength + Read16(h + 30) + Read16(h + 32);
        if (pos + total > directory.size())
            return std::nullopt;
        ZipDirectoryEntry entry;
        // The upper byte of "version made by" is at 5, flags at 8, method at 10, CRC-32 at 16 and
        // external attributes at 38.
        entry.hostSystem = h[5];
        entry.flags = Read16(h + 8);
        entry.method = Read16(h + 10);
        entry.crc32 = Read32(h + 16);
        entry.externalAttributes = Read32(h + 38);
        // The extra field follows the name.
        ReadSizes(h, h + kHeaderSize + nameLength, Read16(h + 30), entry);
        entry.name.assign(reinterpret_cast<const char*>(h + kHeaderSize), nameLength);
        entries.push_back(std::move(entry));
        pos += total;
    }
    // The headers must fill the directory exactly and match the declared count; trailing bytes or
    // a short count reject the whole directory. Duplicate names are not checked here.
    if (pos != directory.size() || entries.size() != count)
        return std::nullopt;
    return entries;
}

// When fstat fails, fileSize is 0, so every Read finds its local header out of range and gives
// NotFound.
ZipEntryReader::ZipEntryReader(int descriptor) : fd(descriptor), fileSize(FileSize(descriptor).value_or(0)) {}

bool ZipEntryReader::ReadFully(uint64_t offset, char* buffer, std::size_t size)
{
    return PreadFully(fd, offset, buffer, size);
}

ZipEntryReader::Result ZipEntryReader::Read(const ZipDirectoryEntry& entry, const Sink& sink,
                                            const CopyTarget* target)
{
    using Outcome = Result::Outcome;
    // The local header repeats the name; its own sizes are not used (they are zero when the
    // archive was written as a stream), the directory's are.
    constexpr uint64_t kLocalHeaderSize = 30;
    std::vector<unsigned char> header;
    // The checks are ordered so that the subtraction runs only when the offset lies inside the
    // file.
    if (entry.localHeaderOffset > fileSize || fileSize - entry.localHeaderOffset < kLocalHeaderSize ||
        !ReadAt(fd, entry.localHeaderOffset, kLocalHeaderSize, header) || Read32(header.data()) != 0x04034b50)
        return {Outcome::NotFound, {}};
    const uint64_t nameLength = Read16(header.data() + 26);
    // Uses the local header's own name and extra lengths, since its extra field may differ in
    // length from the directory's.
    const uint64_t dataOffset =
        entry.localHeaderOffset + kLocalHeaderSize + nameLength + Read16(header.data() + 28);
    std::vector<unsigned char> name;
    // The name must match byte for byte, so a directory entry pointing at another entry's header
    // is refused.
    if (nameLength != entry.name.size() ||
        !ReadAt(fd, entry.localHeaderOffset + kLocalHeaderSize, nameLength, name) ||
        !std::equal(name.begin(), name.end(), entry.name.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        return {Outcome::NotFound, {}};
    if (entry.flags & 0x0001)
        return {Outcome::Unsupported, "Encrypted entries are not supported"};
    if (entry.method != kZipStored && entry.method != kZipDeflated)
        return {Outcome::Unsupported, "Unsupported compression method " + std::to_string(entry.method)};
    // With the data offset bounded first, offset plus compressed size cannot pass the file's end
    // or overflow.
    if (dataOffset > fileSize || entry.compressedSize > fileSize - dataOffset)
        return {Outcome::Corrupt, kPastTheEnd};
    if (entry.method == kZipDeflated)
        return ReadDeflated(dataOffset, entry, sink);
    // Stored data is not transformed, so both sizes must agree.
    if (entry.compressedSize != entry.uncompressedSize)
        return {Outcome::Corrupt, kSizeMismatch};
    // Entries under 1 MiB always go through the sink.
    if (target != nullptr && entry.compressedSize >= kCopyThreshold)
        return CopyStored(dataOffset, entry, sink, *target);
    return ReadStored(dataOffset, entry, sink);
}

bool ZipEntryReader::PassOn(uint64_t offset, uint64_t end, const Sink& sink, uint32_t* crc, Result& result)
{
    // Grows once to kBlockSize and is reused across entries.
    input.resize(kBlockSize);
    while (offset < end)
    {
        const auto size = static_cast<std::size_t>(std::min<uint64_t>(end - offset, input.size()));
        if (!ReadFully(offset, input.data(), size))
        {
            result = {Result::Outcome::Corrupt, kPastTheEnd};
            return false;
        }
        // CopyStored passes null here because its own thread computes the CRC-32.
        if (crc != nullptr)
            *crc = Crc32(*crc, input.data(), size);
        if (!sink(input.data(), size))
        {
            result = {Result::Outcome::Stopped, {}};
            return false;
        }
        offset += size;
    }
    return true;
}

ZipEntryReader::Result ZipEntryReader::ReadStored(uint64_t offset, const ZipDirectoryEntry& entry,
                                                  const Sink& sink)
{
    Result result;
    uint32_t crc = 0;
    if (!PassOn(offset, offset + entry.compressedSize, sink, &crc, result))
        return result;
    if (crc != entry.crc32)
        return {Result::Outcome::Corrupt, kCrcMismatch};
    return result;
}

ZipEntryReader::Result ZipEntryReader::CopyStored(uint64_t offset, const ZipDirectoryEntry& entry,
                                                  const Sink& sink, const CopyTarget& target)
{
    using Outcome = Result::Outcome;
    // Read has already checked that this sum stays within the file.
    const uint64_t end = offset + entry.compressedSize;

    // The CRC-32 from reads of its own, on a second thread, while this one copies: the two take
    // about as long, where one after the other they would take twice that.
    struct Summer
    {
        // The destructor sets stop and joins, so each early return waits for the thread, which
        // ends at its next block. readAll and crc are plain fields, read only after the join.
        std::atomic<bool> stop{false};
        bool readAll = false;
        uint32_t crc = 0;
        std::thread thread;
        ~Summer()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } summer;
    try
    {
        // Constructing the thread throws std::system_error when no thread can be created.
        summer.thread = std::thread(
            [this, &summer, offset, end]
            {
                std::vector<char> block(kBlockSize);
                for (uint64_t at = offset; at < end && !summer.stop.load(std::memory_order_relaxed);)
                {
                    const auto size = static_cast<std::size_t>(std::min<uint64_t>(end - at, block.size()));
                    if (!ReadFully(at, block.data(), size))
                        return;
                    summer.crc = Crc32(summer.crc, block.data(), size);
                    at += size;
                }
                // True only when the loop reached `end`; a failed read returns first and leaves it
                // false.
                summer.readAll = !summer.stop.load();
            });
    }
    catch (const std::system_error&)
    {
        // No second thread to be had: one pass through this process does both.
        return ReadStored(offset, entry, sink);
    }

    const int out = target.open();
    if (out < 0)
        return {Outcome::Stopped, {}};
    // copy_file_range advances `from` by the bytes copied, so after the loop it marks where the
    // sink must take over.
    auto from = static_cast<loff_t>(offset);
    while (static_cast<uint64_t>(from) < end)
    {
        // In steps of at most 1 GiB: one call copies less than 2 GiB anyway.
        const auto want =
            static_cast<std::size_t>(std::min<uint64_t>(end - static_cast<uint64_t>(from), 1u << 30));
        // With a null output offset, each copy advances the file position of `out`, keeping the
        // bytes in order.
        const ssize_t copied = ::copy_file_range(fd, &from, out, nullptr, want, 0);
        if (copied > 0)
            continue;
        // Zero bytes before `end` means the archive ended early.
        if (copied == 0)
            return {Outcome::Corrupt, kPastTheEnd};
        if (errno == EINTR)
            continue;
        // Files the kernel cannot copy between (other file systems on older kernels, special
        // files, a file opened for appending): the rest goes through the sink.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)
            break;
        // Any other error is handed to the target, which decides what to report.
        target.failed(errno);
        return {Outcome::Stopped, {}};
    }
    Result result;
    // Passes the rest from where the kernel stopped: all of the entry when nothing was copied,
    // none when the copy finished.
    if (!PassOn(static_cast<uint64_t>(from), end, sink, nullptr, result))
        return result;

    // The join must come before summer's fields are read; they are written by the other thread
    // without a lock.
    summer.thread.join();
    // The CRC thread could not read everything, so its sum covers only part of the data.
    if (!summer.readAll)
        return {Outcome::Corrupt, kPastTheEnd};
    if (summer.crc != entry.crc32)
        return {Outcome::Corrupt, kCrcMismatch};
    return result;
}

ZipEntryReader::Result ZipEntryReader::ReadDeflated(uint64_t offset, const ZipDirectoryEntry& entry,
                                                    const Sink& sink)
{
    using Outcome = Result::Outcome;
    input.resize(kBlockSize);
    output.resize(kBlockSize);
    // zlib requires next_in, avail_in and the allocators to be zeroed before inflateInit2.
    z_stream stream{};
    // Raw deflate: zip entries carry no zlib header.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        throw std::bad_alloc();
    // Calls inflateEnd on every return, including those in the middle of the loop.
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
    uint32_t crc = 0;
    uint64_t produced = 0;
    uint64_t left = entry.compressedSize;
    while (true)
    {
        // Refills only when inflate has used up the previous block, reading at most `left` so it
        // never goes past the entry's data.
        if (stream.avail_in == 0 && left > 0)
        {
            const auto size = static_cast<std::size_t>(std::min<uint64_t>(left, input.size()));
            if (!ReadFully(offset, input.data(), size))
                return {Outcome::Corrupt, kPastTheEnd};
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = static_cast<uInt>(size);
            offset += size;
            left -= size;
        }
        stream.next_out = reinterpret_cast<Bytef*>(output.data());
        stream.avail_out = static_cast<uInt>(output.size());
        const int status = inflate(&stream, Z_NO_FLUSH);
        // The bytes produced in this round; output is reset to its full size before each call.
        const std::size_t size = output.size() - stream.avail_out;
        // Whatever would go past the declared size is never handed on.
        if (size > entry.uncompressedSize - produced)
            return {Outcome::Corrupt, kSizeMismatch};
        if (size > 0)
        {
            crc = Crc32(crc, output.data(), size);
            if (!sink(output.data(), size))
                return {Outcome::Stopped, {}};
            produced += size;
        }
        // Only the end of the stream leaves the loop normally, so a stream that ends before it is
        // valid is never accepted.
        if (status == Z_STREAM_END)
            break;
        // Without more input the stream cannot end: what is there is cut short.
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && left == 0)
            return {Outcome::Corrupt, "Compressed data ends early"};
        // Z_BUF_ERROR with input still at hand only means no progress was possible this round; the
        // loop goes on.
        if (status != Z_OK && status != Z_BUF_ERROR)
            return {Outcome::Corrupt, "Compressed data is corrupt"};
    }
    // A stream that ends short of the declared size is refused here; one that would grow past it
    // was stopped inside the loop.
    if (produced != entry.uncompressedSize)
        return {Outcome::Corrupt, kSizeMismatch};
    if (crc != entry.crc32)
        return {Outcome::Corrupt, kCrcMismatch};
    return {};
}

} // namespace Velmora::UpdateManager
