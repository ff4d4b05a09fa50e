#pragma once

#include "ipc/IMessageClient.h"

#include <cstdint>
#include <memory>

namespace Velmora::IPC
{

// Transports of IPCClient.
inline constexpr int kTransportXPC = 0;
inline constexpr int kTransportSocket = 1;

// The front the updater uses: owns one transport, chosen at construction, and forwards to it.
//
// Threads: as the transport it owns (one caller thread at a time).
class IPCClient final : public IMessageClient
{
public:
    // transport kTransportXPC makes an XPCClient, kTransportSocket a SocketClient (which has no
    // privileged flag); any other value leaves the client without a transport, and each of its
    // operations then answers ConnectionError. With `connectNow` the client connects at once.
    IPCClient(const std::string& source, const std::string& service, int transport,
              NotificationHandler notificationHandler, uint32_t timeoutMs, bool privileged, bool connectNow);
    ~IPCClient() override;

    // Also renames the transport's source: it is the transport that writes the name into messages.
    void SetSource(const std::string& name) override;
    // With `connectFirst`, Connect runs first and its error, if any, is the result; the message
    // then goes to the transport without connecting again.
    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    IPCErrorCode WaitReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

private:
    // No transport: ConnectionError; otherwise the code of Connect when asked to connect first.
    IPCErrorCode ReadyToSend(bool connectFirst);
    std::unique_ptr<IMessageClient> transport;
};

} // namespace Velmora::IPC
