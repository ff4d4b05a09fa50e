/*
 * Implements the message layer of Xpc.h over Unix stream sockets. A Connection keeps its socket,
 * unsent bytes and owed replies in a State that only its own thread touches; callers push onto a
 * mutex-guarded queue and signal an eventfd. The thread's Run loop takes that queue, writes with
 * FlushSome, reads with ReadSome into a Wire::FrameReader, and hands out frames in Dispatch. On
 * the service side, Listener::Create prepares the folder and socket, ListenerImpl accepts and
 * filters peers on one thread, and each PeerImpl runs its own loop with the same helpers.
 */
#include "platform/Xpc.h"

#include "platform/XpcWire.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace Velmora::Platform::Xpc
{

// ---------------------------------------------------------------------------------------------
// Dictionary

namespace
{

// Cuts at the first zero byte: "ab\0c" becomes "ab".
std::string_view UpToZero(std::string_view text)
{
    const size_t zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

} // namespace

void Dictionary::SetString(std::string_view key, std::string_view value)
{
    // An existing key gets its value and type replaced; since keys are cut too, "a\0x" and "a"
    // land on the same entry.
    entries.insert_or_assign(std::string(UpToZero(key)), Value{Type::String, std::string(UpToZero(value))});
}

void Dictionary::SetData(std::string_view key, std::string_view bytes)
{
    entries.insert_or_assign(std::string(UpToZero(key)), Value{Type::Data, std::string(bytes)});
}

const std::string* Dictionary::GetString(std::string_view key) const
{
    // The transparent std::less<> lets a string_view look up the map without building a
    // std::string.
    auto it = entries.find(key);
    return it != entries.end() && it->second.type == Type::String ? &it->second.bytes : nullptr;
}

const std::string* Dictionary::GetData(std::string_view key) const
{
    auto it = entries.find(key);
    return it != entries.end() && it->second.type == Type::Data ? &it->second.bytes : nullptr;
}

bool Dictionary::Insert(std::string key, Value value)
{
    // emplace leaves an existing entry unchanged and returns false, which DecodeBody uses to
    // refuse repeated keys.
    return entries.emplace(std::move(key), std::move(value)).second;
}

// ---------------------------------------------------------------------------------------------
// Endpoints

namespace
{

std::mutex folderMutex;
std::string privilegedFolderForTesting;
std::string userFolderForTesting;

std::string PrivilegedFolder()
{
    std::lock_guard lock(folderMutex);
    return privilegedFolderForTesting.empty() ? kDefaultPrivilegedFolder : privilegedFolderForTesting;
}

std::string UserFolder()
{
    {
        std::lock_guard lock(folderMutex);
        if (!userFolderForTesting.empty())
            return userFolderForTesting;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is an absolute path; otherwise the folder is built from
    // the real user id.
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/velmora";
    return "/run/user/" + std::to_string(getuid()) + "/velmora";
}

std::string FolderOf(bool privileged)
{
    return privileged ? PrivilegedFolder() : UserFolder();
}

// Only root may have put a socket into a folder that root owns and nobody else can write into.
bool IsRootOnlyFolder(const std::string& folder)
{
    struct stat st
    {
    };
    // lstat keeps a symbolic link from passing the S_ISDIR check.
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SocketAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The terminating zero must also fit, so a path as long as sun_path or longer is refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool PeerCredentialsOf(int fd, PeerCredentials& credentials)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    // SO_PEERCRED gives the credentials fixed when the other side connected or called listen.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    credentials.pid = cred.pid;
    credentials.uid = cred.uid;
    credentials.gid = cred.gid;
    credentials.executable.clear();
    if (cred.pid > 0)
    {
        const std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        // readlink does not add a terminating zero, and a result that fills the buffer may have
        // been cut, so in that case `executable` stays empty.
        if (n > 0 && static_cast<size_t>(n) < sizeof target)
            credentials.executable.assign(target, static_cast<size_t>(n));
    }
    return true;
}

// A wake-up counter that poll can wait on; -1 when none could be made (the waits then time out).
int MakeWakeFd()
{
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void Wake(int fd)
{
    if (fd < 0)
        return;
    const uint64_t one = 1;
    // Each write adds 1 to the counter, so several wake-ups before one read become a single
    // wake-up; a failed write is ignored.
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

void DrainWake(int fd)
{
    uint64_t value = 0;
    if (fd >= 0)
    {
        // A single read resets the counter to zero; on an empty counter the non-blocking read just
        // fails.
        ssize_t ignored = read(fd, &value, sizeof value);
        (void)ignored;
    }
}

// Without a wake-up counter, waits fall back to short slices.
int WaitSlice(int wakeFd)
{
    // A timeout of -1 lets poll wait until the wake counter or the socket is ready; without a
    // counter it wakes every 20 ms.
    return wakeFd < 0 ? 20 : -1;
}

enum class IoResult
{
    Ok,     // progress, or nothing to do now
    Closed, // end of stream, an error, or a frame that breaks the rules
};

// Writes what the socket takes now; the rest stays in `out`.
IoResult FlushSome(int fd, std::string& out, size_t& written)
{
    while (written < out.size())
    {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE; `written`
        // records how far `out` has gone, so a partial send resumes there next time.
        const ssize_t n = send(fd, out.data() + written, out.size() - written, MSG_NOSIGNAL);
        if (n > 0)
        {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return IoResult::Ok;
        // A send of 0 bytes or any other error ends the link.
        return IoResult::Closed;
    }
    out.clear();
    written = 0;
    return IoResult::Ok;
}

// Reads what has arrived into `reader`.
IoResult ReadSome(int fd, Wire::FrameReader& reader)
{
    char chunk[65536];
    for (;;)
    {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
        {
            reader.Append(chunk, static_cast<size_t>(n));
            // A short read means the socket is drained for now; a full chunk means more may be
            // waiting, so the loop continues until EAGAIN. Bytes appended before an end of stream
            // stay in `reader` for the caller.
            if (static_cast<size_t>(n) < sizeof chunk)
                return IoResult::Ok;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return IoResult::Ok;
        return IoResult::Closed;
    }
}

template <typename Callable, typename... Args> void CallSafely(const Callable& callable, Args&&... args)
{
    if (!callable)
        return;
    // A handler that throws must not end the thread that serves every other handler.
    try
    {
        // Exceptions from the handler are swallowed so the loop goes on.
        callable(std::forward<Args>(args)...);
    }
    catch (...)
    {
    }
}

} // namespace

std::string EndpointPath(const std::string& serviceName, bool privileged)
{
    // The name is not checked here; Listener::Create refuses names that are empty or contain a
    // slash.
    return FolderOf(privileged) + "/" + serviceName + ".sock";
}

void SetPrivilegedFolderForTesting(const std::string& folder)
{
    std::lock_guard lock(folderMutex);
    privilegedFolderForTesting = folder;
}

void SetUserFolderForTesting(const std::string& folder)
{
    std::lock_guard lock(folderMutex);
    userFolderForTesting = folder;
}

// ---------------------------------------------------------------------------------------------
// Connection

struct Connection::State
{
    // A message taken from the callers' queue, waiting to be encoded by the connection's thread.
    struct Outgoing
    {
        Dictionary message;
        Handler reply; // empty for a message without reply
        bool wantsReply = false;
    };

    // wakeFd may be -1 when no eventfd could be made; the thread then polls in short slices.
    State(std::string service, bool privileged)
        : service(std::move(service)), privileged(privileged), wakeFd(MakeWakeFd())
    {
    }
    ~State()
    {
        if (wakeFd >= 0)
            close(wakeFd);
    }

    void Run();

    // Shared with the callers, under `mutex`.
    std::mutex mutex;
    // Copied into `events` by the thread on each round, so a handler set later applies from the
    // next round.
    Handler eventHandler;
    bool resumed = false;
    bool cancelled = false;
    // Set by the destructor; the thread treats it as a cancel and then ends.
    bool destroying = false;
    std::deque<Outgoing> queue;

    const std::string service;
    const bool privileged;
    const int wakeFd;

private:
    enum class Link
    {
        Down,    // not connected; the next message connects
        Up,      // connected
        Invalid, // cancelled or unreachable; every message fails
    };

    bool ConnectNow();
    void Queue(Outgoing&& item);
    void Interrupt();
    void Invalidate();
    std::map<uint64_t, Handler> Disconnect(Link next);
    void Dispatch();

    // Thread-only.
    Link link = Link::Down;
    int fd = -1;
    std::string out;
    size_t written = 0;
    Wire::FrameReader reader;
    std::map<uint64_t, Handler> awaiting;
    // Request ids start at 1; messages that want no reply carry id 0.
    uint64_t nextId = 1;
    // Makes sure the event handler hears ConnectionInvalid once, however often Invalidate runs.
    bool invalidDelivered = false;
    Handler events;
};

bool Connection::State::ConnectNow()
{
    const std::string folder = FolderOf(privileged);
    // A privileged folder is checked before connecting, so a socket in a folder that others could
    // write into is never tried.
    if (privileged && !IsRootOnlyFolder(folder))
        return false;
    sockaddr_un address;
    if (!SocketAddress(folder + "/" + service + ".sock", address))
        return false;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return false;
    int rc;
    // Only EINTR is retried; any other failure, such as no listener, makes the service count as
    // unreachable.
    do
        rc = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    PeerCredentials peer;
    // The listener's credentials are those it had when it called listen().
    const bool trusted =
        rc == 0 && PeerCredentialsOf(s, peer) && (peer.uid == 0 || (!privileged && peer.uid == getuid()));
    if (!trusted)
    {
        close(s);
        return false;
    }
    fd = s;
    link = Link::Up;
    // A fresh reader keeps a partial frame from a former link out of the new one.
    reader = Wire::FrameReader();
    return true;
}

// Order matters: an Invalid link fails the message at once; a Down link connects lazily, and a
// failed connect invalidates the connection for good. An oversized message fails only itself,
// although a request has already used up an id by then.
void Connection::State::Queue(Outgoing&& item)
{
    if (link == Link::Invalid)
    {
        CallSafely(item.reply, Object(Error::ConnectionInvalid));
        return;
    }
    if (link == Link::Down && !ConnectNow())
    {
        Invalidate();
        CallSafely(item.reply, Object(Error::ConnectionInvalid));
        return;
    }
    Wire::Frame frame;
    frame.kind = item.wantsReply ? Wire::FrameKind::Request : Wire::FrameKind::Message;
    frame.id = item.wantsReply ? nextId++ : 0;
    frame.dictionary = std::move(item.message);
    const std::string bytes = Wire::Encode(frame);
    if (bytes.empty())
    {
        CallSafely(item.reply, Object(Error::ConnectionInvalid));
        return;
    }
    if (item.wantsReply)
        awaiting.emplace(frame.id, std::move(item.reply));
    out += bytes;
}

// The peer went away: what it owed is lost, and the next message connects again.
void Connection::State::Interrupt()
{
    // Disconnect runs first, so the event handler sees the link already down before any reply
    // handler fails, as Xpc.h promises.
    std::map<uint64_t, Handler> owed = Disconnect(Link::Down);
    CallSafely(events, Object(Error::ConnectionInterrupted));
    for (auto& [id, handler] : owed)
        CallSafely(handler, Object(Error::ConnectionInterrupted));
}

void Connection::State::Invalidate()
{
    std::map<uint64_t, Handler> owed = Disconnect(Link::Invalid);
    if (!invalidDelivered)
    {
        invalidDelivered = true;
        CallSafely(events, Object(Error::ConnectionInvalid));
    }
    for (auto& [id, handler] : owed)
        CallSafely(handler, Object(Error::ConnectionInvalid));
}

// Closes the socket, drops what was not sent and hands back the replies still owed.
std::map<uint64_t, Handler> Connection::State::Disconnect(Link next)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
    link = next;
    out.clear();
    written = 0;
    std::map<uint64_t, Handler> owed;
    owed.swap(awaiting);
    return owed;
}

void Connection::State::Dispatch()
{
    Wire::Frame frame;
    for (;;)
    {
        const Wire::FrameReader::Status status = reader.Next(frame);
        if (status == Wire::FrameReader::Status::NeedMore)
            return;
        if (status == Wire::FrameReader::Status::Error)
        {
            Interrupt();
            return;
        }
        if (frame.kind == Wire::FrameKind::Reply)
        {
            auto it = awaiting.find(frame.id);
            // A reply to an id no longer awaited, for one already failed or never sent, is
            // dropped.
            if (it == awaiting.end())
                continue;
            // The handler leaves the map before it runs, so a later Disconnect cannot hand it out
            // a second time.
            Handler handler = std::move(it->second);
            awaiting.erase(it);
            CallSafely(handler, Object(std::move(frame.dictionary)));
        }
        else
        {
            CallSafely(events, Object(std::move(frame.dictionary)));
        }
        // A handler may have cancelled or broken the link.
        if (link != Link::Up)
            return;
    }
}

// Each round copies the shared state under the lock and then works without it, so callers never
// wait on socket input or output.
void Connection::State::Run()
{
    for (;;)
    {
        std::deque<Outgoing> incoming;
        bool stop = false;
        bool cancel = false;
        bool started = false;
        {
            std::lock_guard lock(mutex);
            stop = destroying;
            // Destruction counts as a cancel so that every owed reply gets ConnectionInvalid
            // before the thread ends.
            cancel = cancelled || destroying;
            // Before Resume, messages stay in the shared queue; a cancel starts things anyway so
            // those messages are failed.
            started = resumed || cancel;
            if (started)
            {
                incoming.swap(queue);
                events = eventHandler;
            }
        }
        if (cancel && link != Link::Invalid)
            Invalidate();
        for (Outgoing& item : incoming)
            Queue(std::move(item));
        // Handlers run while failing messages may have queued more, so the loop goes round again
        // until the queue is empty, giving each one its ConnectionInvalid.
        if (stop)
        {
            std::lock_guard lock(mutex);
            if (queue.empty())
                break;
            continue;
        }
        // Flushing before poll sends freshly queued bytes without waiting for POLLOUT.
        if (link == Link::Up && !out.empty() && FlushSome(fd, out, written) == IoResult::Closed)
            Interrupt();

        pollfd fds[2];
        nfds_t count = 0;
        // The wake counter comes first; when it is -1, poll starts at fds + 1, so the socket is
        // still fds[1] and the revents check below holds. With no socket either, poll acts as a
        // sleep.
        fds[count++] = {wakeFd, POLLIN, 0};
        const bool watchSocket = started && link == Link::Up;
        if (watchSocket)
            fds[count++] = {fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        const int ready =
            poll(wakeFd >= 0 ? fds : fds + 1, wakeFd >= 0 ? count : count - 1, WaitSlice(wakeFd));
        // On timeout or error the loop goes round again and rereads the shared state.
        if (ready <= 0)
            continue;
        DrainWake(wakeFd);
        // POLLHUP and POLLERR also go to ReadSome, whose recv reports the end or the error.
        if (watchSocket && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            if (ReadSome(fd, reader) == IoResult::Closed)
            {
                // Replies that came with the end of the stream are still delivered.
                Dispatch();
                // Dispatch may already have interrupted the link over a bad frame; the check keeps
                // it from happening twice.
                if (link == Link::Up)
                    Interrupt();
            }
            else
            {
                Dispatch();
            }
        }
    }
    if (fd >= 0)
        close(fd);
    fd = -1;
}

Connection::Connection(std::string serviceName, bool privileged)
    : state(std::make_shared<State>(std::move(serviceName), privileged))
{
    // The thread holds its own reference, so State outlives a Connection whose thread was
    // detached.
    std::shared_ptr<State> shared = state;
    threadHandle = std::thread([shared] { shared->Run(); });
}

Connection::~Connection()
{
    {
        std::lock_guard lock(state->mutex);
        state->destroying = true;
    }
    Wake(state->wakeFd);
    // Joining from the thread's own handler would wait forever, so the thread is detached; it sees
    // `destroying` and ends on its own.
    if (threadHandle.get_id() == std::this_thread::get_id())
        threadHandle.detach();
    else
        threadHandle.join();
}

void Connection::SetEventHandler(Handler handler)
{
    std::lock_guard lock(state->mutex);
    state->eventHandler = std::move(handler);
}

void Connection::Resume()
{
    {
        std::lock_guard lock(state->mutex);
        state->resumed = true;
    }
    Wake(state->wakeFd);
}

void Connection::Send(Dictionary message)
{
    {
        std::lock_guard lock(state->mutex);
        state->queue.push_back({std::move(message), nullptr, false});
    }
    Wake(state->wakeFd);
}

void Connection::SendWithReply(Dictionary message, Handler replyHandler)
{
    {
        std::lock_guard lock(state->mutex);
        state->queue.push_back({std::move(message), std::move(replyHandler), true});
    }
    Wake(state->wakeFd);
}

void Connection::Cancel()
{
    {
        std::lock_guard lock(state->mutex);
        state->cancelled = true;
    }
    Wake(state->wakeFd);
}

// ---------------------------------------------------------------------------------------------
// Listener

namespace
{

class PeerImpl final : public Peer
{
public:
    // wakeFd may be -1; the loop then polls in short slices.
    PeerImpl(int fd, PeerCredentials credentials, Listener::MessageHandler handler)
        : fd(fd), wakeFd(MakeWakeFd()), credentials(std::move(credentials)), handler(std::move(handler))
    {
    }
    // Joining before closing keeps the descriptors valid for as long as the thread may use them.
    ~PeerImpl() override
    {
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
        if (wakeFd >= 0)
            close(wakeFd);
    }

    // Started apart from the constructor so the thread only sees a fully built object.
    void Start()
    {
        thread = std::thread([this] { Run(); });
    }

    const PeerCredentials& Credentials() const override { return credentials; }

    void Reply(const Message& request, Dictionary reply) override
    {
        // A message that wanted no reply gets nothing, so its id 0 is never answered.
        if (!request.wantsReply)
            return;
        Wire::Frame frame;
        frame.kind = Wire::FrameKind::Reply;
        frame.id = request.id;
        frame.dictionary = std::move(reply);
        // An oversized reply encodes to an empty string, which Queue drops without a word.
        Queue(Wire::Encode(frame));
    }

    void Send(Dictionary message) override
    {
        Wire::Frame frame;
        frame.dictionary = std::move(message);
        // A default frame is a plain Message with id 0.
        Queue(Wire::Encode(frame));
    }

    void Close() override
    {
        {
            std::lock_guard lock(mutex);
            closeRequested = true;
        }
        Wake(wakeFd);
    }

    // Ends the peer at once, whatever is still queued, and waits for its thread.
    void Stop()
    {
        {
            std::lock_guard lock(mutex);
            stopRequested = true;
        }
        Wake(wakeFd);
        if (thread.joinable())
            thread.join();
    }

    bool Finished() const { return finished.load(); }

private:
    void Queue(std::string bytes)
    {
        if (bytes.empty())
            return;
        {
            std::lock_guard lock(mutex);
            // Callers only append here; the thread moves `pending` into its own `out` under the
            // same lock.
            pending += bytes;
        }
        Wake(wakeFd);
    }

    void Run()
    {
        std::string out;
        size_t written = 0;
        Wire::FrameReader reader;
        for (;;)
        {
            bool closing = false;
            {
                std::lock_guard lock(mutex);
                // A stop wins over unsent bytes.
                if (stopRequested)
                    break;
                out += pending;
                pending.clear();
                closing = closeRequested;
            }
            if (!out.empty() && FlushSome(fd, out, written) == IoResult::Closed)
                break;
            if (closing && out.empty())
                break;
            pollfd fds[2] = {
                {fd, static_cast<short>((closing ? 0 : POLLIN) | (out.empty() ? 0 : POLLOUT)), 0},
                {wakeFd, POLLIN, 0}};
            const int ready = poll(fds, wakeFd >= 0 ? 2 : 1, WaitSlice(wakeFd));
            if (ready <= 0)
                continue;
            DrainWake(wakeFd);
            if (closing || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            // Frames that arrived together with the end of the stream are still handled before the
            // loop ends.
            const bool ended = ReadSome(fd, reader) == IoResult::Closed;
            if (!HandleFrames(reader) || ended)
                break;
        }
        // shutdown ends the stream for the other side at once; the descriptor itself is closed in
        // the destructor, after the join. `finished` is set last, so Reap never destroys a peer
        // whose thread is still working.
        shutdown(fd, SHUT_RDWR);
        finished.store(true);
    }

    // False when a frame breaks the rules: the peer is then closed.
    bool HandleFrames(Wire::FrameReader& reader)
    {
        Wire::Frame frame;
        for (;;)
        {
            const Wire::FrameReader::Status status = reader.Next(frame);
            if (status == Wire::FrameReader::Status::NeedMore)
                return true;
            if (status == Wire::FrameReader::Status::Error)
                return false;
            // A peer sending a Reply frame is ignored; only messages and requests reach the
            // handler.
            if (frame.kind == Wire::FrameKind::Reply)
                continue;
            Message message;
            message.wantsReply = frame.kind == Wire::FrameKind::Request;
            message.id = frame.id;
            message.dictionary = std::move(frame.dictionary);
            // The handler runs on this peer's thread and gets the peer itself, so it can Reply or
            // Send.
            CallSafely(handler, static_cast<Peer&>(*this), message);
        }
    }

    const int fd;
    const int wakeFd;
    const PeerCredentials credentials;
    const Listener::MessageHandler handler;
    std::thread thread;
    std::mutex mutex;
    std::string pending;
    bool closeRequested = false;
    bool stopRequested = false;
    // Read by the accepting thread in Reap.
    std::atomic<bool> finished{false};
};

class ListenerImpl final : public Listener
{
public:
    // The inode lets Stop recognize the endpoint it created.
    ListenerImpl(std::string path, int fd, ino_t inode)
        : path(std::move(path)), fd(fd), inode(inode), wakeFd(MakeWakeFd())
    {
    }
    ~ListenerImpl() override
    {
        Stop();
        if (wakeFd >= 0)
            close(wakeFd);
    }

    const std::string& Path() const override { return path; }

    // Filter and handler are set before the thread starts, so Run reads them without a lock.
    void Start(Filter f, MessageHandler h) override
    {
        filter = std::move(f);
        handler = std::move(h);
        thread = std::thread([this] { Run(); });
    }

    void Stop() override
    {
        // The accepting thread ends first, so no peer is added while the list is being stopped.
        stopping.store(true);
        Wake(wakeFd);
        if (thread.joinable())
            thread.join();
        for (auto& peer : peers)
            peer->Stop();
        peers.clear();
        if (fd >= 0)
        {
            close(fd);
            fd = -1;
            // Remove the endpoint only while it is still the one we made.
            struct stat st
            {
            };
            // When another listener has since put its own socket at the path, the inode differs
            // and that socket is left alone.
            if (lstat(path.c_str(), &st) == 0 && st.st_ino == inode)
                unlink(path.c_str());
        }
    }

private:
    void Run()
    {
        while (!stopping.load())
        {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            // Even with a wake counter, the one-second timeout lets Reap run now and then.
            const int ready = poll(fds, wakeFd >= 0 ? 2 : 1, wakeFd >= 0 ? 1000 : 20);
            DrainWake(wakeFd);
            Reap();
            if (ready <= 0 || stopping.load() || (fds[0].revents & POLLIN) == 0)
                continue;
            for (;;)
            {
                // The listening socket is non-blocking, so accepting goes on until no connection
                // is left waiting.
                const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0)
                    break;
                PeerCredentials credentials;
                // Decided before a single byte is read from the peer.
                if (!PeerCredentialsOf(client, credentials) || (filter && !filter(credentials)))
                {
                    close(client);
                    continue;
                }
                // Each peer gets its own copy of the handler.
                auto peer = std::make_unique<PeerImpl>(client, std::move(credentials), handler);
                peer->Start();
                peers.push_back(std::move(peer));
            }
        }
    }

    // Joins the threads of peers that have gone.
    void Reap()
    {
        for (auto it = peers.begin(); it != peers.end();)
        {
            if ((*it)->Finished())
                it = peers.erase(it);
            else
                ++it;
        }
    }

    const std::string path;
    int fd;
    const ino_t inode;
    const int wakeFd;
    Filter filter;
    MessageHandler handler;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Touched by the accepting thread, and by Stop once that thread has ended.
    std::list<std::unique_ptr<PeerImpl>> peers;
};

// Refuses to take over an endpoint that someone still serves, and anything that is not a socket.
bool ClearStaleEndpoint(const std::string& path, const sockaddr_un& address, std::string& error)
{
    struct stat st
    {
    };
    // A missing path needs no clearing.
    if (lstat(path.c_str(), &st) != 0)
    {
        if (errno == ENOENT)
            return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode))
    {
        error = path + " exists and is not a socket";
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0)
    {
        // A connect that succeeds means a live listener; a refused one means a stale file, which
        // is removed. When no probe socket can be made, the file is removed without probing.
        const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (live)
        {
            error = path + " is served by another process";
            return false;
        }
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<Listener> Listener::Create(const std::string& serviceName, bool privileged,
                                           std::string& error)
{
    const std::string folder = FolderOf(privileged);
    // An existing folder is accepted; mode 0755 applies only to a privileged folder made here, and
    // 0700 to a user folder.
    if (mkdir(folder.c_str(), privileged ? 0755 : 0700) != 0 && errno != EEXIST)
    {
        error = folder + ": " + std::strerror(errno);
        return nullptr;
    }
    // Checked after mkdir, so it covers a folder just made as well as one that already existed.
    if (privileged && !IsRootOnlyFolder(folder))
    {
        error = folder + " must be a folder of root's that nobody else can write into";
        return nullptr;
    }
    const std::string path = folder + "/" + serviceName + ".sock";
    sockaddr_un address;
    // A slash in the name could place the socket outside the folder, so such names are refused.
    if (serviceName.empty() || serviceName.find('/') != std::string::npos || !SocketAddress(path, address))
    {
        error = "unusable service name: " + serviceName;
        return nullptr;
    }
    if (!ClearStaleEndpoint(path, address, error))
        return nullptr;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    struct stat st
    {
    };
    // A privileged socket is made reachable by every user (0666) and left to the filter; a
    // per-user one is 0600. The lstat after bind records the inode that Stop compares against.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), privileged ? 0666 : 0600) != 0 || listen(fd, 64) != 0 ||
        lstat(path.c_str(), &st) != 0)
    {
        error = path + ": " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<ListenerImpl>(path, fd, st.st_ino);
}

} // namespace Velmora::Platform::Xpc
