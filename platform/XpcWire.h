#pragma once

#include "platform/Xpc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How the message layer of Xpc.h writes its messages on the socket. Both ends are ours.
//
// Frame: a 4-byte body length (little-endian), then the body:
//   kind (1 byte: 0 message, 1 request wanting a reply, 2 reply), id (8 bytes, little-endian: the
//   request's number, echoed by its reply), entry count (4 bytes), then per entry: type (1 byte:
//   1 string, 2 data), key length (4 bytes), key, value length (4 bytes), value.
// Keys and strings hold no zero byte; a key appears once; nothing follows the last entry.
namespace Velmora::Platform::Xpc::Wire
{

// A peer decides the length it announces: anything above this is refused before a byte of the
// body is stored.
inline constexpr uint32_t kMaxFrameBody = 1u << 20;

enum class FrameKind : uint8_t
{
    Message = 0,
    Request = 1,
    Reply = 2,
};

struct Frame
{
    FrameKind kind = FrameKind::Message;
    uint64_t id = 0;
    Dictionary dictionary;
};

// The frame with its length; empty when the body would be longer than kMaxFrameBody.
std::string Encode(const Frame& frame);

// Reads one body; false when it does not follow the format.
bool DecodeBody(std::string_view body, Frame& frame);

// Cuts a byte stream into frames.
class FrameReader
{
public:
    enum class Status
    {
        NeedMore, // no complete frame yet
        Ready,    // `frame` holds the next frame
        Error,    // a length above the limit or a body that does not follow the format
    };

    void Append(const char* data, size_t size);
    Status Next(Frame& frame);
    // Bytes received and not yet taken as frames.
    size_t Buffered() const { return buffer.size() - start; }

private:
    std::string buffer;
    size_t start = 0;
    bool failed = false;
};

} // namespace Velmora::Platform::Xpc::Wire
