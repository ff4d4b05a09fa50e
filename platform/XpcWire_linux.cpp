/*
 * Turns Wire frames into the byte layout described in XpcWire.h and back. Encode writes the body
 * after a four-byte placeholder and fills in the length last. DecodeBody reads a body through
 * Cursor, which checks every read against the bytes that remain, and builds the frame on the side,
 * so a failed decode leaves the caller's frame untouched. FrameReader collects received bytes and
 * hands out one whole frame at a time; after one bad frame it reports Error for good.
 */
#include "platform/XpcWire.h"

#include <cstring>

namespace Velmora::Platform::Xpc::Wire
{

namespace
{

void PutU32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void PutU64(std::string& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Builds the value from the last byte down, so the first byte ends lowest: bytes 01 02 00 00 with
// count 4 give 0x0201, which is 513.
uint64_t GetLittleEndian(const char* bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Reads from a body without ever stepping past its end.
class Cursor
{
public:
    explicit Cursor(std::string_view bytes) : bytes(bytes) {}

    bool U8(uint8_t& value)
    {
        // Written as size minus pos, which cannot underflow because pos never passes the size, so
        // no sum can wrap around.
        if (bytes.size() - pos < 1)
            return false;
        value = static_cast<uint8_t>(bytes[pos++]);
        return true;
    }
    bool U32(uint32_t& value)
    {
        if (bytes.size() - pos < 4)
            return false;
        value = static_cast<uint32_t>(GetLittleEndian(bytes.data() + pos, 4));
        pos += 4;
        return true;
    }
    bool U64(uint64_t& value)
    {
        if (bytes.size() - pos < 8)
            return false;
        value = GetLittleEndian(bytes.data() + pos, 8);
        pos += 8;
        return true;
    }
    // A length-prefixed byte string.
    bool Bytes(std::string& value)
    {
        uint32_t length = 0;
        // An announced length larger than what remains fails before anything is copied, so a
        // length field cannot make it read past the body.
        if (!U32(length) || bytes.size() - pos < length)
            return false;
        value.assign(bytes.data() + pos, length);
        pos += length;
        return true;
    }
    bool AtEnd() const { return pos == bytes.size(); }

private:
    std::string_view bytes;
    size_t pos = 0;
};

} // namespace

std::string Encode(const Frame& frame)
{
    // The four zero bytes reserve room for the body length.
    std::string out(4, '\0');
    out.push_back(static_cast<char>(frame.kind));
    PutU64(out, frame.id);
    const Dictionary::Entries& entries = frame.dictionary.All();
    PutU32(out, static_cast<uint32_t>(entries.size()));
    for (const auto& [key, value] : entries)
    {
        // Checked inside the loop so output stops growing soon after passing the limit; each value
        // size is checked before its cast to 32 bits.
        if (out.size() - 4 > kMaxFrameBody)
            return {};
        out.push_back(static_cast<char>(value.type));
        PutU32(out, static_cast<uint32_t>(key.size()));
        out += key;
        if (value.bytes.size() > kMaxFrameBody)
            return {};
        PutU32(out, static_cast<uint32_t>(value.bytes.size()));
        out += value.bytes;
    }
    const size_t body = out.size() - 4;
    if (body > kMaxFrameBody)
        return {};
    // The body length goes in little-endian; it is at most 1 << 20 here, so it fits.
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>((body >> (8 * i)) & 0xff);
    return out;
}

bool DecodeBody(std::string_view body, Frame& frame)
{
    Cursor cursor(body);
    uint8_t kind = 0;
    uint32_t count = 0;
    Frame result;
    // Kinds above Reply (2) are refused.
    if (!cursor.U8(kind) || kind > static_cast<uint8_t>(FrameKind::Reply) || !cursor.U64(result.id) ||
        !cursor.U32(count))
        return false;
    result.kind = static_cast<FrameKind>(kind);
    // Each entry takes at least 9 bytes, so the count is bounded by the body it came in.
    for (uint32_t i = 0; i < count; ++i)
    {
        uint8_t type = 0;
        std::string key;
        Dictionary::Value value;
        if (!cursor.U8(type) || !cursor.Bytes(key) || !cursor.Bytes(value.bytes))
            return false;
        if (type != static_cast<uint8_t>(Dictionary::Type::String) &&
            type != static_cast<uint8_t>(Dictionary::Type::Data))
            return false;
        value.type = static_cast<Dictionary::Type>(type);
        // Zero bytes in keys or strings are refused, matching the rule Dictionary keeps on its own
        // side.
        if (key.find('\0') != std::string::npos ||
            (value.type == Dictionary::Type::String && value.bytes.find('\0') != std::string::npos))
            return false;
        // A repeated key is refused, because Insert keeps the first entry and returns false.
        if (!result.dictionary.Insert(std::move(key), std::move(value)))
            return false;
    }
    // Bytes after the last entry make the body invalid.
    if (!cursor.AtEnd())
        return false;
    frame = std::move(result);
    return true;
}

void FrameReader::Append(const char* data, size_t size)
{
    if (failed)
        return;
    // Drop what was taken already before growing the buffer.
    if (start > 0 && start >= buffer.size() / 2)
    {
        buffer.erase(0, start);
        start = 0;
    }
    buffer.append(data, size);
}

FrameReader::Status FrameReader::Next(Frame& frame)
{
    if (failed)
        return Status::Error;
    if (Buffered() < 4)
        return Status::NeedMore;
    // The length is checked before the body arrives, so an oversized announcement fails at once
    // instead of waiting for bytes.
    const uint64_t length = GetLittleEndian(buffer.data() + start, 4);
    if (length > kMaxFrameBody)
    {
        failed = true;
        return Status::Error;
    }
    // Buffered() is at least 4 here, so the subtraction cannot wrap.
    if (Buffered() - 4 < length)
        return Status::NeedMore;
    // The view points into the buffer; DecodeBody copies what it keeps, so the buffer may change
    // afterwards.
    std::string_view body(buffer.data() + start + 4, length);
    if (!DecodeBody(body, frame))
    {
        failed = true;
        return Status::Error;
    }
    start += 4 + length;
    // When every byte has been taken, the buffer is emptied so it does not keep growing.
    if (start == buffer.size())
    {
        buffer.clear();
        start = 0;
    }
    return Status::Ready;
}

} // namespace Velmora::Platform::Xpc::Wire
