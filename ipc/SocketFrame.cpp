/*
 * Writes the client's outgoing frame, and parses the body of each incoming frame into a message or
 * a notification.
 */
#include "ipc/SocketFrame.h"

#include "ipc/IMessageClient.h"

#include <cstring>

namespace Velmora::IPC
{

std::string BuildSocketFrame(const std::string& source, const std::string& message, bool replyWanted)
{
    // Example: source "app", message "hi" and reply wanted give the body
    // source:app\nreply:1\nmessage:hi, preceded by its 4-byte length.
    std::string body = std::string(kKeySource) + ":" + source + "\n" + kKeyReply + ":" +
                       (replyWanted ? "1" : "0") + "\n" + kKeyMessage + ":" + message;
    const uint32_t length = static_cast<uint32_t>(body.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    return frame + body;
}

bool ParseSocketFrameBody(std::string_view body, SocketFrame& frame)
{
    // The first line names the sender; it is not used.
    const size_t firstEnd = body.find('\n');
    // The first six bytes must equal the source key, and the line must be at least that long. The
    // sender after the colon is not checked.
    if (firstEnd == std::string_view::npos || body.substr(0, 6) != kKeySource || firstEnd < 6)
        return false;
    std::string_view rest = body.substr(firstEnd + 1);

    auto readKey = [&rest](std::string_view& key)
    {
        // Splits at the first colon only, so a message's text may itself hold colons and line
        // feeds.
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos)
            return false;
        key = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
        return true;
    };

    std::string_view key;
    if (!readKey(key))
        return false;
    if (key == kKeyReply)
    {
        const size_t lineEnd = rest.find('\n');
        if (lineEnd == std::string_view::npos)
            return false;
        const std::string_view flag = rest.substr(0, lineEnd);
        // The flag must be 0 or 1, but its value is not kept.
        if (flag != "0" && flag != "1")
            return false;
        rest = rest.substr(lineEnd + 1);
        if (!readKey(key))
            return false;
    }
    if (key == kKeyMessage)
        frame.kind = SocketFrame::Kind::Message;
    else if (key == kKeyNotification)
        frame.kind = SocketFrame::Kind::Notification;
    else
        return false;
    // Lines joined by line feeds, without a final one.
    if (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    frame.text.assign(rest);
    return true;
}

} // namespace Velmora::IPC
