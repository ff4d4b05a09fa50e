/*
 * IPCClient owns one transport, an XPCClient or a SocketClient, built in the constructor, and
 * forwards each IMessageClient operation to it. Send and SendWithReply first go through
 * ReadyToSend, which can run IPCClient::Connect, and then pass the message on with connectFirst
 * false. When the constructor gets an unknown transport kind, every operation answers
 * ConnectionError.
 */
#include "ipc/IPCClient.h"

#include "ipc/SocketClient.h"
#include "ipc/XPCClient.h"

namespace Velmora::IPC
{

IPCClient::IPCClient(const std::string& source, const std::string& service, int transportKind,
                     NotificationHandler notificationHandler, uint32_t timeoutMs, bool privileged,
                     bool connectNow)
    : IMessageClient(source, service)
{
    // The transport also receives connectNow, so the Connect below only connects when the
    // transport has not connected yet, and its result is not kept.
    if (transportKind == kTransportXPC)
        transport = std::make_unique<XPCClient>(source, service, notificationHandler, timeoutMs, privileged,
                                                connectNow);
    else if (transportKind == kTransportSocket)
        transport =
            std::make_unique<SocketClient>(source, service, notificationHandler, timeoutMs, connectNow);
    if (connectNow)
        Connect();
}

IPCClient::~IPCClient() = default;

void IPCClient::SetSource(const std::string& name)
{
    IMessageClient::SetSource(name);
    if (transport)
        transport->SetSource(name);
}

IPCErrorCode IPCClient::ReadyToSend(bool connectFirst)
{
    if (!transport)
        return IPCErrorCode::ConnectionError;
    // Connect's second value, which says whether a connection was newly made, is dropped; only its
    // code decides whether the message goes on.
    return connectFirst ? Connect().first : kIPCNoError;
}

IPCErrorCode IPCClient::Send(const std::string& message, bool connectFirst)
{
    const IPCErrorCode ready = ReadyToSend(connectFirst);
    return ready.IsError() ? ready : transport->Send(message, false);
}

IPCErrorCode IPCClient::SendWithReply(const std::string& message, bool connectFirst)
{
    const IPCErrorCode ready = ReadyToSend(connectFirst);
    return ready.IsError() ? ready : transport->SendWithReply(message, false);
}

IPCErrorCode IPCClient::WaitReply(std::string& reply)
{
    if (!transport)
        return IPCErrorCode::ConnectionError;
    return transport->WaitReply(reply);
}

std::pair<IPCErrorCode, bool> IPCClient::Connect()
{
    if (!transport)
        return {IPCErrorCode::ConnectionError, false};
    return transport->Connect();
}

IPCErrorCode IPCClient::Reconnect()
{
    if (!transport)
        return IPCErrorCode::ConnectionError;
    return transport->Reconnect();
}

} // namespace Velmora::IPC
