#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The frames SocketClient exchanges with its service: a 4-byte body length in host byte order
// (little-endian here), then a body of text lines:
//   source:<sender>\nreply:<0|1>\nmessage:<text>     (the "reply" line is optional when reading;
//   source:<sender>\nnotif:<text>                     a notification)
namespace Velmora::IPC
{

// A length read from the peer above this is refused before anything is allocated for the body.
inline constexpr uint32_t kMaxSocketFrameBody = 1u << 20;

struct SocketFrame
{
    enum class Kind
    {
        Message,      // a reply or a message: the "message" key
        Notification, // the "notif" key
    };
    Kind kind = Kind::Message;
    std::string text;
};

// The whole frame, length included, as the client writes it.
std::string BuildSocketFrame(const std::string& source, const std::string& message, bool replyWanted);

// Reads a body; false when it does not follow the grammar.
bool ParseSocketFrameBody(std::string_view body, SocketFrame& frame);

} // namespace Velmora::IPC
