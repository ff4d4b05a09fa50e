#pragma once

#include "ipc/IPCErrorCode.h"

#include <functional>
#include <string>
#include <utility>

namespace Velmora::IPC
{

// Names shared by both transports and the helper.
inline constexpr const char* kXPCServicePrefix = "com.Velmora.";
inline constexpr const char* kSocketPathPrefix = "/tmp/Velmora.";
inline constexpr const char* kKeySource = "source";
inline constexpr const char* kKeyMessage = "message";
inline constexpr const char* kKeyReply = "reply";
inline constexpr const char* kKeyNotification = "notif";

// Receives a text the service sends outside any reply (possibly empty).
using NotificationHandler = std::function<void(const std::string&)>;

// A request/reply message client: `source` says who talks, `service` whom to.
//
// Order of calls for a request with reply: SendWithReply, then exactly one WaitReply. A second
// send before that WaitReply gets Busy; WaitReply without such a send gets NoPendingReply.
//
// Threads: one caller thread at a time uses a client. Where replies and notifications arrive is
// the transport's business (see XPCClient and SocketClient).
class IMessageClient
{
public:
    IMessageClient(std::string source, std::string service)
        : sourceName(std::move(source)), serviceName(std::move(service))
    {
    }
    virtual ~IMessageClient() = default;
    IMessageClient(const IMessageClient&) = delete;
    IMessageClient& operator=(const IMessageClient&) = delete;

    virtual void SetSource(const std::string& name) { sourceName = name; }
    // A message that expects no reply.
    virtual IPCErrorCode Send(const std::string& message, bool connectFirst) = 0;
    // A message whose reply WaitReply will wait for.
    virtual IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) = 0;
    virtual IPCErrorCode WaitReply(std::string& reply) = 0;
    // Connects unless connected; the flag is true when a connection was (re)made.
    virtual std::pair<IPCErrorCode, bool> Connect() = 0;
    // Drops any connection and connects anew.
    virtual IPCErrorCode Reconnect() = 0;

    const std::string& SourceName() const { return sourceName; }
    const std::string& ServiceName() const { return serviceName; }

protected:
    std::string sourceName;
    std::string serviceName;
};

} // namespace Velmora::IPC
