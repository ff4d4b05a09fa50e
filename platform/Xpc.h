#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

// Our own small message layer in place of the system's XPC: named services reached over local
// stream sockets, messages that are dictionaries of string and data values, messages with a reply,
// and a listener for the service side that knows who each peer is.
//
// A privileged service S (one that runs as root) listens at <privileged folder>/S.sock, by default
// /run/velmora/S.sock; a per-user service at <user folder>/S.sock, by default
// $XDG_RUNTIME_DIR/velmora (or /run/user/<uid>/velmora).
namespace Velmora::Platform::Xpc
{

inline constexpr const char* kDefaultPrivilegedFolder = "/run/velmora";

// A message: keys mapped to strings or to byte strings ("data").
class Dictionary
{
public:
    enum class Type : uint8_t
    {
        String = 1,
        Data = 2,
    };
    struct Value
    {
        Type type = Type::String;
        std::string bytes;
        bool operator==(const Value&) const = default;
    };
    using Entries = std::map<std::string, Value, std::less<>>;

    // Keys and string values are C strings, as the system's XPC takes them: each is cut at its
    // first zero byte. Data keeps every byte.
    void SetString(std::string_view key, std::string_view value);
    void SetData(std::string_view key, std::string_view bytes);

    // The value under `key` when it has that type; nullptr otherwise.
    const std::string* GetString(std::string_view key) const;
    const std::string* GetData(std::string_view key) const;

    const Entries& All() const { return entries; }
    // Adds an entry as received; false when the key is already present.
    bool Insert(std::string key, Value value);

    bool operator==(const Dictionary&) const = default;

private:
    Entries entries;
};

enum class Error
{
    ConnectionInvalid,     // the service cannot be reached, or the connection was cancelled
    ConnectionInterrupted, // the peer went away; the connection may be used again
    TerminationImminent,   // the service is about to end (never produced on Linux)
};

// What a handler receives: a dictionary, or an error.
class Object
{
public:
    Object(Dictionary dictionary) : dictionary(std::move(dictionary)) {}
    Object(Error error) : error(error) {}

    bool IsError() const { return error.has_value(); }
    // Only for an error object.
    Error GetError() const { return *error; }
    // Empty for an error object.
    const Dictionary& GetDictionary() const { return dictionary; }

private:
    Dictionary dictionary;
    std::optional<Error> error;
};

using Handler = std::function<void(const Object&)>;

// The socket path of a service.
std::string EndpointPath(const std::string& serviceName, bool privileged);

// Test seams, not used by the program: the folder of privileged (or per-user) endpoints instead of
// the default one, for this process's connections and listeners; empty restores the default.
void SetPrivilegedFolderForTesting(const std::string& folder);
void SetUserFolderForTesting(const std::string& folder);

// The client side of a connection to a named service.
//
// The service is reached when the first message is sent, and again after the peer went away.
// A privileged service is accepted only when its folder belongs to root and only root may write into
// it, and the process listening is root's; a per-user service only when it runs as this user or as
// root. Any other service counts as unreachable.
//
// Every reply handler runs exactly once: with the reply; with ConnectionInvalid when the service
// cannot be reached, the message is too large, or the connection is (or gets) cancelled; with
// ConnectionInterrupted when the peer goes away before replying. The event handler receives
// messages the peer sends outside a reply, ConnectionInterrupted when an established link breaks,
// and ConnectionInvalid once, when the connection becomes unusable (no service, or cancelled). The
// event handler hears of a broken or ended link before the reply handlers that fail with it, so
// that a caller woken by such a reply finds its connection state already updated.
//
// Threads: every connection has a thread of its own, started by the constructor; all input and
// output and every handler run there, never on the caller's thread, one at a time and in the order
// of arrival. Send, SendWithReply and Cancel may be called from any thread, handlers included;
// SetEventHandler only before Resume. Destruction cancels and waits for the thread, so no handler
// runs once the destructor has returned (destroying the connection from one of its own handlers
// lets the thread finish on its own instead).
class Connection
{
public:
    Connection(std::string serviceName, bool privileged);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void SetEventHandler(Handler handler);
    // Lets the thread start working; messages sent before wait for it.
    void Resume();
    void Send(Dictionary message);
    void SendWithReply(Dictionary message, Handler replyHandler);
    // Ends the connection: pending replies get ConnectionInvalid, so do later ones.
    void Cancel();

private:
    struct State;
    std::shared_ptr<State> state;
    std::thread threadHandle;
};

// Who a peer of a listener is, as the kernel reports it when the peer connected.
struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // The program the peer process runs (/proc/<pid>/exe); empty when it cannot be told.
    std::string executable;
};

// A message received by a listener.
struct Message
{
    Dictionary dictionary;
    bool wantsReply = false;
    uint64_t id = 0;
};

// The service side of one accepted connection.
//
// Threads: the listener's message handler runs on the peer's own thread. Reply, Send and Close
// may be called from any thread while the listener lives.
class Peer
{
public:
    virtual ~Peer() = default;
    virtual const PeerCredentials& Credentials() const = 0;
    // Answers `request`; nothing is sent for a message that did not ask for a reply.
    virtual void Reply(const Message& request, Dictionary reply) = 0;
    // A message outside a reply (a notification).
    virtual void Send(Dictionary message) = 0;
    // Closes the connection once what was queued has been written.
    virtual void Close() = 0;
};

// The service side: listens on a service's endpoint, lets the filter decide on each peer before a
// single byte is read from it, and hands each message of an accepted peer to the message handler.
//
// A privileged endpoint's folder is created (0755) when missing; it must belong to root and not be
// writable by others. The socket can be reached by every user: the filter decides who is served.
// A listener never takes over an endpoint that another process still serves.
//
// Threads: Start launches the accepting thread; each accepted peer gets a thread of its own, so a
// slow handler holds up only its own peer. The filter runs on the accepting thread. Stop (also
// run by the destructor) closes the endpoint and every peer and waits for all of these threads;
// it must not be called from a filter or a handler.
class Listener
{
public:
    using Filter = std::function<bool(const PeerCredentials&)>;
    using MessageHandler = std::function<void(Peer&, const Message&)>;

    // Creates the endpoint; nullptr with `error` filled when it cannot.
    static std::unique_ptr<Listener> Create(const std::string& serviceName, bool privileged,
                                            std::string& error);
    virtual ~Listener() = default;

    virtual const std::string& Path() const = 0;
    virtual void Start(Filter filter, MessageHandler handler) = 0;
    virtual void Stop() = 0;
};

} // namespace Velmora::Platform::Xpc
