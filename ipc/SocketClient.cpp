/*
 * Runs a request-and-reply client over a local stream socket, with one reader thread doing all
 * socket input and output. Send or SendWithReply fills the single queued request, swaps in a fresh
 * promise and wakes the reader through a self-pipe. The reader sends the frame, reads until the
 * reply frame comes or the timeout passes, and then satisfies the promise, whose future Send or
 * WaitReply collects. Between requests the reader drains incoming frames, passes notifications to
 * the handler, and sleeps in poll on the pipe and the socket. Connect and Reconnect share the API
 * mutex with the reader, so the connection never changes while a request is being served.
 */
#include "ipc/SocketClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora::IPC
{

namespace
{

// Longest socket path kept: sockaddr_un holds 108 bytes, of which the last must stay a zero.
constexpr size_t kMaxSocketPath = 103;
// Longest single wait in poll. Deadlines are reached in steps of at most 50 ms, and the deadline
// and flags are checked again after each step.
constexpr auto kSlice = std::chrono::milliseconds(50);
// Most bytes one recv asks for inside ReadExactly.
constexpr size_t kReadPiece = 1024;

// Time left until `until`, clamped to 0..50 ms. With 120 ms left this gives 50, and a past
// deadline gives 0, so poll never blocks longer than one slice.
int MillisecondsUntil(std::chrono::steady_clock::time_point until)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, kSlice.count()));
}

} // namespace

SocketClient::SocketClient(const std::string& source, const std::string& service,
                           NotificationHandler notificationHandler, uint32_t timeoutMs, bool connectNow)
    : IMessageClient(source, service), timeoutMs(timeoutMs),
      notificationHandler(std::move(notificationHandler))
{
    // Nothing is pending to begin with.
    replyPromise.set_value(kIPCNoError);
    replyPromise.get_future().get();
    // The pipe exists before the reader thread that waits on it.
    int fds[2];
    // Both ends are non-blocking: WakeReader never blocks on a full pipe, and the drain loops stop
    // once the pipe is empty. If pipe2 fails, both ends stay -1 and the reader waits only by
    // timeouts.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0)
    {
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    // The thread starts before any connection exists. Until one does, it fails each queued request
    // and polls every 10 ms.
    reader = std::thread([this] { ReaderLoop(); });
    if (connectNow)
        Connect();
}

SocketClient::~SocketClient()
{
    stopping.store(true);
    WakeReader();
    // Waits either for the request being served or for the Busy the reader gives a request it
    // never took. The future is dropped before the join.
    if (pendingReply)
    {
        pendingReply->wait();
        pendingReply.reset();
    }
    // The socket is closed only once the reader can no longer use it.
    reader.join();
    CloseSocket();
    if (wakeRead >= 0)
        close(wakeRead);
    if (wakeWrite >= 0)
        close(wakeWrite);
}

std::string SocketClient::SocketPath(const std::string& service)
{
    std::string path = kSocketPathPrefix + service;
    // Keeps the path within sockaddr_un, with room for the terminating zero that ConnectSequence
    // copies.
    if (path.size() > kMaxSocketPath)
        path.resize(kMaxSocketPath);
    return path;
}

void SocketClient::WakeReader()
{
    if (wakeWrite < 0)
        return;
    const char byte = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    ssize_t ignored = write(wakeWrite, &byte, 1);
    (void)ignored;
}

void SocketClient::CloseSocket()
{
    if (socketFd.load() < 0)
        return;
    // The flag keeps the reader from taking the socket mutex for its idle poll, and the wake-up
    // ends any poll in progress. The lock below is therefore got within one poll slice at most.
    closing.store(true);
    WakeReader();
    {
        std::lock_guard lock(socketMutex);
        close(socketFd.load());
        socketFd.store(-1);
    }
    closing.store(false);
}

std::pair<IPCErrorCode, bool> SocketClient::Connect()
{
    std::lock_guard api(apiMutex);
    const int fd = socketFd.load();
    if (fd >= 0)
    {
        char byte;
        // A one-byte peek tells a live socket from a dead one without taking any data. A waiting
        // byte or "would block" means the socket is still open; end of stream (0) or any other
        // error leads to a fresh connection.
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return {kIPCNoError, false};
    }
    // The second value is true only when a connection was attempted, whatever the outcome.
    return {ConnectSequence(), true};
}

IPCErrorCode SocketClient::Reconnect()
{
    std::lock_guard api(apiMutex);
    return ConnectSequence();
}

// Runs under the API mutex.
IPCErrorCode SocketClient::ConnectSequence()
{
    // Any earlier socket goes first, so a failed attempt leaves the client with no socket at all.
    CloseSocket();
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return IPCErrorCode::ConnectionError;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = SocketPath(serviceName);
    // At most 103 characters plus the zero fit the 108-byte sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        close(s);
        return IPCErrorCode::ConnectionError;
    }
    // Any user can make a socket at this path: only ours or root's is the service.
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel records the peer's credentials. A uid that is neither root nor this process's
    // real uid refuses the socket.
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        (peer.uid != 0 && peer.uid != getuid()))
    {
        close(s);
        return IPCErrorCode::ConnectionError;
    }
    // The descriptor is published under the socket mutex, the same lock CloseSocket closes under.
    std::lock_guard lock(socketMutex);
    socketFd.store(s);
    return kIPCNoError;
}

void SocketClient::QueueRequest(const std::string& message, bool replyWanted)
{
    // Each request gets a new promise. All fields are written before the atomic pending store, so
    // the reader, which exchanges that flag, sees them complete.
    replyPromise = std::promise<IPCErrorCode>();
    pendingReply = replyPromise.get_future();
    request.source = sourceName;
    request.message = message;
    request.replyWanted = replyWanted;
    request.pending.store(true);
    WakeReader();
}

IPCErrorCode SocketClient::ReadyToSend(bool connectFirst)
{
    // A future is held from QueueRequest until Send or WaitReply collects it, so a second request
    // cannot overwrite the queued one.
    if (pendingReply)
        return IPCErrorCode::Busy;
    return connectFirst ? Connect().first : kIPCNoError;
}

IPCErrorCode SocketClient::Send(const std::string& message, bool connectFirst)
{
    const IPCErrorCode ready = ReadyToSend(connectFirst);
    if (ready.IsError())
        return ready;
    QueueRequest(message, false);
    // Blocks until the reader has written the frame or failed; there is no reply wait.
    IPCErrorCode result = pendingReply->get();
    pendingReply.reset();
    return result;
}

IPCErrorCode SocketClient::SendWithReply(const std::string& message, bool connectFirst)
{
    const IPCErrorCode ready = ReadyToSend(connectFirst);
    if (ready.IsError())
        return ready;
    QueueRequest(message, true);
    // WaitReply collects the reply or its failure.
    return kIPCNoError;
}

IPCErrorCode SocketClient::WaitReply(std::string& reply)
{
    if (!pendingReply)
        return IPCErrorCode::NoPendingReply;
    IPCErrorCode result = pendingReply->get();
    pendingReply.reset();
    // replyText is filled before the promise is satisfied, so it belongs to this request. It is
    // empty when no reply came in time.
    reply = replyText;
    return result;
}

void SocketClient::ReaderLoop()
{
    while (!stopping.load())
    {
        // While CloseSocket runs, the reader stays off both mutexes so that the close can take the
        // socket mutex.
        if (closing.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::unique_lock api(apiMutex);
        if (socketFd.load() < 0)
        {
            // Nobody is going to open the socket for a request queued without connecting: it
            // fails now instead of waiting for ever.
            if (request.pending.exchange(false))
            {
                std::promise<IPCErrorCode> promise = std::move(replyPromise);
                replyText.clear();
                promise.set_value(IPCErrorCode::ConnectionError);
            }
            api.unlock();
            pollfd wake{wakeRead, POLLIN, 0};
            // With no pipe, poll is given no descriptors and only sleeps for the 10 ms.
            if (poll(&wake, wakeRead >= 0 ? 1 : 0, 10) > 0)
            {
                char drain[64];
                while (read(wakeRead, drain, sizeof drain) > 0)
                {
                }
            }
            continue;
        }
        if (request.pending.exchange(false))
        {
            // Taken out of the member, so that the caller can queue the next request as soon as
            // this one's result is in, while this promise is still being satisfied.
            std::promise<IPCErrorCode> promise = std::move(replyPromise);
            promise.set_value(ServeRequest(request.source, request.message, request.replyWanted));
        }
        // Drains every frame that is already readable. ReadFrame reports an empty socket without
        // waiting, and Notify drops any message frame that arrives outside a request.
        while (socketFd.load() >= 0)
        {
            SocketFrame frame;
            bool got = false;
            if (ReadFrame(frame, got).IsError() || !got)
                break;
            Notify(frame);
        }
        api.unlock();
        // A request queued while the lock was held is served at once instead of after an idle
        // wait.
        if (request.pending.load())
            continue;
        // Held through the poll so that CloseSocket cannot close the descriptor being polled. Poll
        // returns after one 50 ms slice at the latest.
        std::lock_guard idle(socketMutex);
        pollfd fds[2];
        nfds_t count = 0;
        if (wakeRead >= 0)
            fds[count++] = {wakeRead, POLLIN, 0};
        if (socketFd.load() >= 0)
            fds[count++] = {socketFd.load(), POLLIN, 0};
        // fds[0] is the pipe whenever the pipe exists; the wakeRead test confirms this before its
        // revents are read.
        if (poll(fds, count, static_cast<int>(kSlice.count())) > 0 && wakeRead >= 0 &&
            (fds[0].revents & POLLIN))
        {
            char drain[64];
            while (read(wakeRead, drain, sizeof drain) > 0)
            {
            }
        }
    }
    // A request queued as the loop ended is answered Busy, so no future is left waiting.
    if (request.pending.exchange(false))
    {
        std::promise<IPCErrorCode> promise = std::move(replyPromise);
        promise.set_value(IPCErrorCode::Busy);
    }
}

IPCErrorCode SocketClient::ServeRequest(const std::string& source, const std::string& message,
                                        bool replyWanted)
{
    if (replyWanted)
        replyText.clear();
    // The reply deadline counts from before the send, so time spent sending comes out of it. With
    // a timeout of 0, the reply is given up at the first empty read.
    const Clock::time_point start = Clock::now();
    IPCErrorCode sent = SendFrame(BuildSocketFrame(source, message, replyWanted));
    if (!replyWanted || sent.IsError())
        return sent;
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        SocketFrame frame;
        bool got = false;
        IPCErrorCode read = ReadFrame(frame, got);
        if (read.IsError())
            return read;
        // The first message frame is the reply. Notifications that arrive before it are delivered
        // on the way.
        if (got && frame.kind == SocketFrame::Kind::Message)
        {
            replyText = frame.text;
            return kIPCNoError;
        }
        if (got)
            Notify(frame);
        // No reply in time: an empty one.
        if (Clock::now() >= deadline)
            return kIPCNoError;
        // Waits only when nothing was read, for at most one slice, then checks again. With 200 ms
        // and a silent peer, about four waits pass before the empty reply.
        if (!got)
            WaitSocket(POLLIN, deadline);
    }
}

bool SocketClient::WaitSocket(short events, Clock::time_point until)
{
    pollfd fd{socketFd.load(), events, 0};
    int ready;
    do
        ready = poll(&fd, 1, MillisecondsUntil(until));
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

IPCErrorCode SocketClient::MoveBytes(short events, Clock::time_point deadline, size_t size,
                                     const std::function<ssize_t(size_t done)>& step)
{
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = step(done);
        if (n > 0)
        {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            if (Clock::now() >= deadline)
            {
                CloseSocket();
                return IPCErrorCode::Timeout;
            }
            // The wait lasts one slice at most, so the deadline is checked again on every pass.
            WaitSocket(events, deadline);
            continue;
        }
        // An error, a send that wrote nothing, or the peer's end of stream.
        CloseSocket();
        return IPCErrorCode::ConnectionError;
    }
    return kIPCNoError;
}

IPCErrorCode SocketClient::SendFrame(const std::string& bytes)
{
    return MoveBytes(POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs), bytes.size(),
                     [&](size_t done) {
                         // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
                         // SIGPIPE that would end the process.
                         return send(socketFd.load(), bytes.data() + done, bytes.size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                     });
}

IPCErrorCode SocketClient::ReadExactly(char* data, size_t size, Clock::time_point start)
{
    // The deadline counts from the frame's first byte, so the whole frame shares one timeout.
    return MoveBytes(
        POLLIN, start + std::chrono::milliseconds(timeoutMs), size,
        [&](size_t done)
        { return recv(socketFd.load(), data + done, std::min(size - done, kReadPiece), MSG_DONTWAIT); });
}

IPCErrorCode SocketClient::ReadFrame(SocketFrame& frame, bool& got)
{
    got = false;
    const Clock::time_point start = Clock::now();
    char header[4];
    ssize_t n;
    // A non-blocking probe for up to four bytes. Finding nothing is not an error; end of stream or
    // a failure closes the socket.
    do
        n = recv(socketFd.load(), header, sizeof header, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return kIPCNoError;
    if (n <= 0)
    {
        CloseSocket();
        return IPCErrorCode::ConnectionError;
    }
    // A partial header of, say, 1 byte leaves 3 bytes to read within the frame's timeout.
    IPCErrorCode result = ReadExactly(header + n, sizeof header - static_cast<size_t>(n), start);
    if (result.IsError())
        return result;
    uint32_t length;
    // Host byte order, the same as BuildSocketFrame writes.
    std::memcpy(&length, header, sizeof length);
    // The body cannot be skipped without reading it: the stream is given up instead.
    if (length > kMaxSocketFrameBody)
    {
        CloseSocket();
        return IPCErrorCode::BadMessage;
    }
    // A zero length reads nothing, and the empty body then fails parsing as BadMessage.
    std::string body(length, '\0');
    result = ReadExactly(body.data(), body.size(), start);
    if (result.IsError())
        return result;
    // A malformed body has been read in full, so the stream stays in step and the socket is kept
    // open.
    if (!ParseSocketFrameBody(body, frame))
        return IPCErrorCode::BadMessage;
    got = true;
    return kIPCNoError;
}

void SocketClient::Notify(const SocketFrame& frame)
{
    if (!notificationHandler || frame.kind != SocketFrame::Kind::Notification)
        return;
    // The handler runs on the reader thread. An exception escaping it would leave the thread's
    // function and terminate the process, so it is dropped.
    try
    {
        notificationHandler(frame.text);
    }
    catch (...)
    {
    }
}

} // namespace Velmora::IPC
