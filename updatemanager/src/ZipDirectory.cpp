#include "updatemanager/src/ZipDirectory.h"

#include <algorithm>

namespace Velmora::UpdateManager
{

namespace
{

uint16_t Read16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Read32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Read64(const unsigned char* p)
{
    return Read32(p) | (static_cast<uint64_t>(Read32(p + 4)) << 32);
}

bool ReadAt(std::istream& in, uint64_t offset, size_t size, std::vector<unsigned char>& buffer)
{
    buffer.resize(size);
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(size));
    return in.gcount() == static_cast<std::streamsize>(size);
}

// Where the central directory lies and how many entries it declares.
struct EndRecord
{
    uint64_t fileSize = 0;
    uint64_t count = 0;
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0;
};

std::optional<EndRecord> ReadEndRecord(std::istream& in)
{
    in.clear();
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    constexpr uint64_t kEndRecordSize = 22;
    if (end < static_cast<std::streamoff>(kEndRecordSize))
        return std::nullopt;
    uint64_t fileSize = static_cast<uint64_t>(end);

    // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
    uint64_t tailSize = std::min<uint64_t>(fileSize, kEndRecordSize + 0xFFFF);
    std::vector<unsigned char> tail;
    if (!ReadAt(in, fileSize - tailSize, tailSize, tail))
        return std::nullopt;
    std::optional<uint64_t> recordPos;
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
    uint64_t count = Read16(record + 10);
    uint64_t directorySize = Read32(record + 12);
    uint64_t directoryOffset = Read32(record + 16);

    if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
    {
        // Zip64: a locator just before the end record points at the larger end record.
        std::vector<unsigned char> locator;
        if (recordOffset < 20 || !ReadAt(in, recordOffset - 20, 20, locator) ||
            Read32(locator.data()) != 0x07064b50)
            return std::nullopt;
        std::vector<unsigned char> record64;
        if (!ReadAt(in, Read64(locator.data() + 8), 56, record64) || Read32(record64.data()) != 0x06064b50)
            return std::nullopt;
        count = Read64(record64.data() + 32);
        directorySize = Read64(record64.data() + 40);
        directoryOffset = Read64(record64.data() + 48);
    }
    return EndRecord{fileSize, count, directorySize, directoryOffset};
}

// The uncompressed size of a directory entry: a zip64 entry keeps it in its extra field (id 1),
// first of the values whose 32-bit field holds 0xFFFFFFFF.
uint64_t UncompressedSize(const unsigned char* header, const unsigned char* extra, size_t extraLength)
{
    uint64_t size = Read32(header + 24);
    if (size != 0xFFFFFFFF)
        return size;
    for (size_t pos = 0; pos + 4 <= extraLength;)
    {
        uint16_t id = Read16(extra + pos);
        size_t length = Read16(extra + pos + 2);
        if (pos + 4 + length > extraLength)
            break;
        if (id == 0x0001 && length >= 8)
            return Read64(extra + pos + 4);
        pos += 4 + length;
    }
    return size;
}

} // namespace

std::optional<uint64_t> ReadZipEntryCount(std::istream& in)
{
    std::optional<EndRecord> end = ReadEndRecord(in);
    if (!end)
        return std::nullopt;
    return end->count;
}

std::optional<std::vector<ZipDirectoryEntry>> ReadZipDirectory(std::istream& in)
{
    std::optional<EndRecord> end = ReadEndRecord(in);
    if (!end)
        return std::nullopt;
    const uint64_t fileSize = end->fileSize;
    const uint64_t count = end->count;
    const uint64_t directorySize = end->directorySize;
    const uint64_t directoryOffset = end->directoryOffset;
    if (directoryOffset > fileSize || directorySize > fileSize - directoryOffset)
        return std::nullopt;

    std::vector<unsigned char> directory;
    if (!ReadAt(in, directoryOffset, static_cast<size_t>(directorySize), directory))
        return std::nullopt;
    std::vector<ZipDirectoryEntry> entries;
    size_t pos = 0;
    constexpr size_t kHeaderSize = 46;
    while (pos + kHeaderSize <= directory.size() && Read32(directory.data() + pos) == 0x02014b50)
    {
        const unsigned char* h = directory.data() + pos;
        size_t nameLength = Read16(h + 28);
        size_t total = kHeaderSize + nameLength + Read16(h + 30) + Read16(h + 32);
        if (pos + total > directory.size())
            return std::nullopt;
        ZipDirectoryEntry entry;
        entry.hostSystem = h[5];
        entry.externalAttributes = Read32(h + 38);
        entry.uncompressedSize = UncompressedSize(h, h + kHeaderSize + nameLength, Read16(h + 30));
        entry.name.assign(reinterpret_cast<const char*>(h + kHeaderSize), nameLength);
        entries.push_back(std::move(entry));
        pos += total;
    }
    if (pos != directory.size() || entries.size() != count)
        return std::nullopt;
    return entries;
}

} // namespace Velmora::UpdateManager
