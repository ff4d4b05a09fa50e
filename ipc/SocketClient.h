#pragma once

#include "ipc/IMessageClient.h"
#include "ipc/SocketFrame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace Velmora::IPC
{

// The message client over a local stream socket at "/tmp/Velmora." + service (cut to 103
// characters), with the frames of SocketFrame.h. Anyone can create a socket under /tmp, so a
// service that runs as another user (root aside) is refused at connection.
//
// Threads: one caller thread at a time queues requests and waits on futures. The reader thread,
// alive from construction to destruction, does all socket input and output and runs the
// notification handler (which must not call back into the client). The API mutex serialises the
// reader's work with Connect and Reconnect; the socket mutex serialises closing the socket with the
// reader's idle wait; the stopping, closing and request-pending flags are atomic. The timeout
// bounds each send and each receive (0: give up at the first moment the socket would block).
class SocketClient final : public IMessageClient
{
public:
    SocketClient(const std::string& source, const std::string& service,
                 NotificationHandler notificationHandler, uint32_t timeoutMs, bool connectNow);
    ~SocketClient() override;

    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    IPCErrorCode WaitReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

    // "/tmp/Velmora." + service, cut to 103 characters.
    static std::string SocketPath(const std::string& service);

private:
    // Busy while a reply is pending; otherwise the code of Connect when asked to connect first.
    IPCErrorCode ReadyToSend(bool connectFirst);
    using Clock = std::chrono::steady_clock;

    IPCErrorCode ConnectSequence();
    void CloseSocket();
    void WakeReader();
    void QueueRequest(const std::string& message, bool replyWanted);

    void ReaderLoop();
    // Sends the queued request and, when a reply is wanted, reads until it comes.
    IPCErrorCode ServeRequest(const std::string& source, const std::string& message, bool replyWanted);
    // Sends or receives `size` bytes through `step` (given what is done so far), waiting for the
    // socket between attempts until `deadline`; closes the socket on failure.
    IPCErrorCode MoveBytes(short events, Clock::time_point deadline, size_t size,
                           const std::function<ssize_t(size_t done)>& step);
    IPCErrorCode SendFrame(const std::string& bytes);
    // Ok with `got` false when not even the first byte of a frame is there.
    IPCErrorCode ReadFrame(SocketFrame& frame, bool& got);
    // Reads exactly `size` bytes of a frame already begun, within the timeout counted from `start`.
    IPCErrorCode ReadExactly(char* data, size_t size, Clock::time_point start);
    // Waits until the socket is ready for `events` or `until` has passed; false on timeout.
    bool WaitSocket(short events, Clock::time_point until);
    void Notify(const SocketFrame& frame);

    std::atomic<int> socketFd{-1};
    int wakeWrite = -1;
    int wakeRead = -1;
    const uint32_t timeoutMs;
    const NotificationHandler notificationHandler;

    struct QueuedRequest
    {
        std::string source;
        std::string message;
        bool replyWanted = false;
        std::atomic<bool> pending{false};
    } request;

    // Written by the reader thread before it satisfies the promise; read after the future.
    std::string replyText;
    std::atomic<bool> stopping{false};
    std::promise<IPCErrorCode> replyPromise;
    std::optional<std::future<IPCErrorCode>> pendingReply;
    std::thread reader;
    std::mutex apiMutex;
    std::mutex socketMutex;
    std::atomic<bool> closing{false};
};

} // namespace Velmora::IPC
