/*
 * Sends requests over an XPC connection and carries each reply back to the waiting caller through
 * a promise whose future WaitReply collects. ConnectSequence tears down any old connection, builds
 * a new one, and installs an event handler. That handler delivers notifications and clears the
 * connected flag on fatal errors, so the next Connect builds a fresh connection. Each reply
 * handler holds its own promise, so a reply that arrives after the caller has given up still has
 * somewhere to go.
 */
#include "ipc/XPCClient.h"

#include <chrono>
#include <thread>

namespace Velmora::IPC
{

using Platform::Xpc::Connection;
using Platform::Xpc::Dictionary;
using Platform::Xpc::Error;
using Platform::Xpc::Object;

XPCClient::XPCClient(const std::string& source, const std::string& service,
                     NotificationHandler notificationHandler, uint32_t timeoutMs, bool privileged,
                     bool connectNow)
    : IMessageClient(source, service), timeoutMs(timeoutMs), privileged(privileged),
      notificationHandler(std::move(notificationHandler))
{
    if (connectNow)
        Connect();
}

XPCClient::~XPCClient()
{
    Disconnect();
}

std::pair<IPCErrorCode, bool> XPCClient::Connect()
{
    // Relies on the flag alone. Only an invalid-connection or other unlisted error event clears
    // it, so an interrupted connection still counts as connected.
    if (connected.load())
        return {kIPCNoError, false};
    return {ConnectSequence(), true};
}

IPCErrorCode XPCClient::Reconnect()
{
    return ConnectSequence();
}

IPCErrorCode XPCClient::ConnectSequence()
{
    Disconnect();
    // Disconnect has already waited out any pending reply; the state is then reset for the new
    // connection.
    replyPromise = std::promise<IPCErrorCode>();
    pendingReply.reset();
    // Set before the connection exists, so an invalid-connection event from it can only bring the
    // flag down and is never overwritten afterwards.
    connected.store(true);
    connection = std::make_unique<Connection>(kXPCServicePrefix + serviceName, privileged);
    Connection* created = connection.get();
    // The handler is told which connection raised the event, so a termination warning cancels that
    // connection itself.
    connection->SetEventHandler([this, created](const Object& event) { OnEvent(created, event); });
    connection->Resume();
    return kIPCNoError;
}

void XPCClient::Disconnect()
{
    if (connected.load() && connection)
    {
        connection->Cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Cannot wait for ever: a cancelled or invalid connection fails every reply it still owes.
    if (pendingReply)
    {
        pendingReply->wait();
        pendingReply.reset();
    }
    // Gives the invalid-connection event up to 100 ms (10 × 10) to clear the flag. Past that, the
    // flag stays as it is.
    for (int i = 0; i < 10 && connected.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Waits for the connection's thread: none of its handlers runs after this.
    connection.reset();
}

void XPCClient::OnEvent(Connection* source, const Object& event)
{
    // An event that is not an error is a message from the service. Its message data, when present,
    // goes to the notification handler.
    if (!event.IsError())
    {
        const std::string* text = event.GetDictionary().GetData(kKeyMessage);
        if (notificationHandler && text)
            notificationHandler(*text);
        return;
    }
    switch (event.GetError())
    {
    // The connection is kept and the flag is left alone.
    case Error::ConnectionInterrupted:
        break;
    case Error::TerminationImminent:
        source->Cancel();
        break;
    case Error::ConnectionInvalid:
    default:
        // Marks the client disconnected, so the next Connect, or a send asked to connect first,
        // builds a new connection.
        connected.store(false);
        break;
    }
}

Dictionary XPCClient::Request(const std::string& message) const
{
    Dictionary request;
    request.SetString(kKeySource, sourceName);
    request.SetData(kKeyMessage, message);
    return request;
}

IPCErrorCode XPCClient::ReadyToSend(bool connectFirst)
{
    if (pendingReply)
        return IPCErrorCode::Busy;
    if (connectFirst)
        Connect();
    // The connection is missing only before the first connect. A connection that is present but
    // invalid still passes here.
    return connection ? kIPCNoError : IPCErrorCode::ConnectionError;
}

IPCErrorCode XPCClient::Send(const std::string& message, bool connectFirst)
{
    const IPCErrorCode ready = ReadyToSend(connectFirst);
    if (ready.IsError())
        return ready;
    // No reply is asked for, so success only means the dictionary was handed to the connection.
    connection->Send(Request(message));
    return kIPCNoError;
}

IPCErrorCode XPCClient::SendWithReply(const std::string& message, bool connectFirst)
{
    const IPCErrorCode ready = ReadyToSend(connectFirst);
    if (ready.IsError())
        return ready;
    replyPromise = std::promise<IPCErrorCode>();
    pendingReply = replyPromise.get_future();
    replyText.clear();
    // The handler owns the promise it satisfies: it stays alive until the handler is done with it,
    // whatever the caller does with its future meanwhile.
    auto promise = std::make_shared<std::promise<IPCErrorCode>>(std::move(replyPromise));
    connection->SendWithReply(Request(message),
                              [this, promise](const Object& reply)
                              {
                                  if (reply.IsError())
                                  {
                                      const Error error = reply.GetError();
                                      const bool connectionLost = error == Error::ConnectionInvalid ||
                                                                  error == Error::ConnectionInterrupted;
                                      promise->set_value(connectionLost ? IPCErrorCode::ConnectionError
                                                                        : IPCErrorCode::ReplyError);
                                      return;
                                  }
                                  // A reply without message data leaves replyText empty from the
                                  // clear above.
                                  if (const std::string* text = reply.GetDictionary().GetData(kKeyMessage))
                                      replyText = *text;
                                  promise->set_value(kIPCNoError);
                              });
    return kIPCNoError;
}

IPCErrorCode XPCClient::WaitReply(std::string& reply)
{
    if (!pendingReply)
        return IPCErrorCode::NoPendingReply;
    // The future is moved out first, so the client is ready for the next request whatever happens
    // below.
    std::future<IPCErrorCode> future = std::move(*pendingReply);
    pendingReply.reset();
    // A timeout of 0 waits without limit.
    if (timeoutMs != 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (future.wait_until(deadline) != std::future_status::ready)
        {
            // The cancellation makes the reply handler deliver ConnectionError, unless the reply
            // slipped in meanwhile: then it is taken like one that came in time.
            connection->Cancel();
            IPCErrorCode late = future.get();
            if (!late.IsError())
                reply = replyText;
            return late;
        }
    }
    IPCErrorCode result = future.get();
    reply = replyText;
    return result;
}

} // namespace Velmora::IPC
