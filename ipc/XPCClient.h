#pragma once

#include "ipc/IMessageClient.h"
#include "platform/Xpc.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>

namespace Velmora::IPC
{

// The message client over our XPC layer (platform/Xpc.h), to the service "com.Velmora." + service.
// Requests are dictionaries {"source": source name as string, "message": message as data}; a
// reply's "message" data is the reply text.
//
// Threads: one caller thread at a time sends and waits. The reply handler and the connection's
// event handler run on the connection's own thread; a reply crosses to the waiting caller through
// a promise and future, and "connected" is atomic. The notification handler runs on the
// connection's thread too. Destroying the client (or reconnecting it) waits until no handler of
// the old connection runs any more.
class XPCClient final : public IMessageClient
{
public:
    // timeoutMs: how long WaitReply waits before it gives up (0: no limit). privileged: the
    // service runs as root (and must prove it, see Platform::Xpc::Connection).
    XPCClient(const std::string& source, const std::string& service, NotificationHandler notificationHandler,
              uint32_t timeoutMs, bool privileged, bool connectNow);
    ~XPCClient() override;

    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    // Past the timeout the connection is cancelled and the result is ConnectionError; `reply` is
    // then left alone.
    IPCErrorCode WaitReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

    bool IsConnected() const { return connected.load(); }

private:
    // Busy while a reply is pending; connects when asked to (its code is not looked at); then
    // ConnectionError without a connection.
    IPCErrorCode ReadyToSend(bool connectFirst);
    IPCErrorCode ConnectSequence();
    void Disconnect();
    void OnEvent(Platform::Xpc::Connection* source, const Platform::Xpc::Object& event);
    Platform::Xpc::Dictionary Request(const std::string& message) const;

    std::unique_ptr<Platform::Xpc::Connection> connection;
    std::atomic<bool> connected{false};
    std::optional<std::future<IPCErrorCode>> pendingReply;
    std::promise<IPCErrorCode> replyPromise;
    // Written by the reply handler before it satisfies the promise; read after the future.
    std::string replyText;
    const uint32_t timeoutMs;
    const bool privileged;
    const NotificationHandler notificationHandler;
};

} // namespace Velmora::IPC
