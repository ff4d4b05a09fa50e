// labels: threads root
#include "ipc/IPCClient.h"
#include "ipc/SocketClient.h"
#include "ipc/SocketFrame.h"
#include "ipc/XPCClient.h"
#include "platform/Xpc.h"
#include "support/IpcTestSupport.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace Velmora::IPC;
namespace Xpc = Velmora::Platform::Xpc;

namespace
{

// ---------------------------------------------------------------------------------------------
// A service on our XPC layer, for XPCClient.

class XpcClients : public ::testing::Test
{
protected:
    // Point the XPC layer at the temporary folder before creating the listener, so the service
    // socket lands there. Serve handles every incoming message.
    void SetUp() override
    {
        Xpc::SetPrivilegedFolderForTesting(folder.Path().string());
        std::string error;
        listener = Xpc::Listener::Create(kXPCServicePrefix + service, true, error);
        ASSERT_TRUE(listener) << error;
        listener->Start({}, [this](Xpc::Peer& peer, const Xpc::Message& message) { Serve(peer, message); });
    }
    // Destroy the listener while the folder override still points at the test folder, then clear
    // the override.
    void TearDown() override
    {
        listener.reset();
        Xpc::SetPrivilegedFolderForTesting("");
    }

    // Requests: "echo:<text>" answers <text>; "nomessage" answers a dictionary without "message";
    // "slow" answers after 100 ms; "close" closes the peer; "notify:<text>" sends <text> as a
    // notification, then answers "done".
    void Serve(Xpc::Peer& peer, const Xpc::Message& message)
    {
        // The source is read as a string and the message as data. An absent message counts as
        // empty text, and an absent source is recorded as "?".
        const std::string* source = message.dictionary.GetString(kKeySource);
        const std::string* data = message.dictionary.GetData(kKeyMessage);
        const std::string text = data ? *data : "";
        {
            // Requests are recorded as source>text under the mutex, because Serve may run off the
            // test thread while Requests reads the list.
            std::lock_guard lock(mutex);
            requests.push_back((source ? *source : "?") + ">" + text);
        }
        Xpc::Dictionary reply;
        // rfind at position 0 is a prefix test, so "echo:" with nothing after it answers an empty
        // text.
        if (text.rfind("echo:", 0) == 0)
            reply.SetData(kKeyMessage, text.substr(5));
        else if (text == "nomessage")
            reply.SetString("other", "x");
        else if (text == "slow")
        {
            // The peer under test is slow on purpose.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            reply.SetData(kKeyMessage, "late");
        }
        else if (text == "close")
        {
            // Close without replying, so the client sees the peer go away while its request is
            // pending.
            peer.Close();
            return;
        }
        else if (text.rfind("notify:", 0) == 0)
        {
            Xpc::Dictionary notification;
            notification.SetData(kKeyMessage, text.substr(7));
            // The notification goes out before the reply, so it arrives while the client is still
            // waiting.
            peer.Send(notification);
            reply.SetData(kKeyMessage, "done");
        }
        peer.Reply(message, std::move(reply));
    }

    // Return a copy taken under the lock, so callers never touch the shared vector.
    std::vector<std::string> Requests()
    {
        std::lock_guard lock(mutex);
        return requests;
    }

    TempDir folder;
    const std::string service = IpcTest::UniqueName("svc");
    std::unique_ptr<Xpc::Listener> listener;
    std::mutex mutex;
    std::vector<std::string> requests;
};

// Send expecting a reply, then wait for it. Either failure becomes "error <code>", so a test
// compares a single string. The reply starts as a marker, and a failed call leaves it untouched.
std::string Ask(IMessageClient& client, const std::string& message, IPCErrorCode* code = nullptr)
{
    std::string reply = "(untouched)";
    IPCErrorCode sent = client.SendWithReply(message, true);
    IPCErrorCode result = sent.IsError() ? sent : client.WaitReply(reply);
    if (code)
        *code = result;
    return result.IsError() ? "error " + std::to_string(result.Code()) : reply;
}

// ---------------------------------------------------------------------------------------------
// A socket service for SocketClient: one session per accepted connection, in order, on its thread.

using Session = std::function<void(int fd)>;

// Listens on a Unix stream socket and, on its own thread, accepts one connection per session in
// order. Each session runs on its connection, which is closed afterwards. The thread stops early
// if no connection comes within 10 s, if accept fails, or if the stop pipe becomes readable.
class SocketServer
{
public:
    SocketServer(const std::string& path, std::vector<Session> sessions) : path(path)
    {
        // Remove any file already at the path, since bind fails on an existing one.
        unlink(path.c_str());
        listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address supplies the terminator after the copied path.
        path.copy(address.sun_path, path.size());
        // Any failure throws before the thread exists, so no half-built server reaches the
        // destructor.
        if (bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listenFd, 8) != 0 || pipe2(stopPipe, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot listen at " + path);
        thread = std::thread(
            [this, sessions = std::move(sessions)]
            {
                for (const Session& session : sessions)
                {
                    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
                    // A closed write end makes the pipe's read end readable. That is how the
                    // destructor wakes a thread waiting for a connection that never comes.
                    if (poll(fds, 2, 10000) <= 0 || fds[1].revents != 0)
                        return;
                    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0)
                        return;
                    session(fd);
                    close(fd);
                }
            });
    }
    // Closing the write end wakes the thread; join then waits for it, letting a running session
    // finish first. The other descriptors and the socket file are removed only after that.
    ~SocketServer()
    {
        close(stopPipe[1]);
        thread.join();
        close(stopPipe[0]);
        close(listenFd);
        unlink(path.c_str());
    }

private:
    std::string path;
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    std::thread thread;
};

// The body of the next frame from the client; empty at the end of the stream.
std::string ReadBody(int fd)
{
    // Reads exactly size bytes, waiting up to 10 s for each chunk. It returns false on timeout, on
    // error, or on end of stream (recv returning 0).
    auto readExactly = [fd](char* data, size_t size)
    {
        while (size > 0)
        {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
            const ssize_t n = recv(fd, data, size, 0);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    };
    // A frame is a 4-byte length in host byte order followed by that many body bytes. Any failure
    // gives an empty string, so a session can also call this just to wait until the client
    // disconnects.
    uint32_t length = 0;
    if (!readExactly(reinterpret_cast<char*>(&length), 4))
        return {};
    std::string body(length, '\0');
    return readExactly(body.data(), length) ? body : std::string();
}

void WriteRaw(int fd, const std::string& bytes)
{
    // MSG_NOSIGNAL keeps a send to a peer that has gone from raising SIGPIPE; the result is not
    // checked.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string Frame(const std::string& body)
{
    const uint32_t length = static_cast<uint32_t>(body.size());
    // The length prefix is written in the same host byte order that ReadBody expects.
    return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

Session Reply(const std::string& body)
{
    // One request is read and answered with the given body.
    return [body](int fd)
    {
        ReadBody(fd);
        WriteRaw(fd, Frame(body));
        // Stay until the client has gone, so that its reads see the reply and not an early end.
        ReadBody(fd);
    };
}

std::string TestService()
{
    // A unique name per test keeps the socket paths from colliding.
    return IpcTest::UniqueName("sock");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// XPCClient

TEST_F(XpcClients, RequestAndReplyCarryTheSourceAndTheMessage)
{
    // Requests carry the client's source: first "updater", then "renamed" after SetSource, as the
    // recorded list shows. Echoing nothing answers an empty text.
    IPCClient client("updater", service, kTransportXPC, nullptr, 0, true, true);
    EXPECT_EQ(Ask(client, "echo:hello there"), "hello there");
    client.SetSource("renamed");
    EXPECT_EQ(Ask(client, "echo:"), "");
    EXPECT_EQ(Requests(), (std::vector<std::string>{"updater>echo:hello there", "renamed>echo:"}));

    // A message without reply.
    EXPECT_EQ(client.Send("echo:fire and forget", true), kIPCNoError);
    // Send waits for no reply, so the test detects the third request through the recorded list.
    EXPECT_TRUE(WaitUntil([&] { return Requests().size() == 3; }));
}

TEST_F(XpcClients, CallsOutOfOrderAreRefused)
{
    // Without a pending request, WaitReply fails with NoPendingReply and leaves the reply alone.
    // While one request is pending, both kinds of send are Busy. After WaitReply collects it,
    // nothing is pending again.
    XPCClient client("updater", service, nullptr, 0, true, true);
    std::string reply = "kept";
    EXPECT_EQ(client.WaitReply(reply).Code(), IPCErrorCode::NoPendingReply);
    EXPECT_EQ(reply, "kept");

    EXPECT_EQ(client.SendWithReply("echo:one", true), kIPCNoError);
    EXPECT_EQ(client.SendWithReply("echo:two", true).Code(), IPCErrorCode::Busy);
    EXPECT_EQ(client.Send("echo:three", true).Code(), IPCErrorCode::Busy);
    EXPECT_EQ(client.WaitReply(reply), kIPCNoError);
    EXPECT_EQ(reply, "one");
    EXPECT_EQ(client.WaitReply(reply).Code(), IPCErrorCode::NoPendingReply);
}

TEST_F(XpcClients, AReplyWithoutMessageIsAnEmptyText)
{
    XPCClient client("updater", service, nullptr, 0, true, true);
    // The first Ask shows the connection works, so the empty result for nomessage comes from the
    // absent key and not from a failure.
    EXPECT_EQ(Ask(client, "echo:before"), "before");
    EXPECT_EQ(Ask(client, "nomessage"), "");
}

// RunPrivileged's version query: 30 ms, then the next attempt connects again.
TEST_F(XpcClients, ATimeoutCancelsAndTheNextSendConnectsAgain)
{
    // A 30 ms timeout against the 100 ms slow handler: WaitReply fails with ConnectionError and
    // leaves the reply unchanged. Connect is then expected to return no error paired with true.
    IPCClient client("updater", service, kTransportXPC, nullptr, 30, true, true);
    std::string reply = "untouched";
    ASSERT_EQ(client.SendWithReply("slow", true), kIPCNoError);
    EXPECT_EQ(client.WaitReply(reply).Code(), IPCErrorCode::ConnectionError);
    EXPECT_EQ(reply, "untouched");
    EXPECT_EQ(client.Connect(), std::make_pair(kIPCNoError, true)) << "the cancelled connection is replaced";
    EXPECT_EQ(Ask(client, "echo:again"), "again");
}

TEST_F(XpcClients, APeerGoingAwayMidRequestIsAConnectionError)
{
    XPCClient client("updater", service, nullptr, 0, true, true);
    // The peer closes instead of replying, so Ask returns the error text; the client stays
    // connected and the next request succeeds.
    EXPECT_EQ(Ask(client, "close"), "error 2");
    EXPECT_TRUE(client.IsConnected()) << "an interruption leaves the connection usable";
    EXPECT_EQ(Ask(client, "echo:back"), "back");
}

TEST_F(XpcClients, NotificationsReachTheHandler)
{
    // The handler records whether it ran on the test thread and hands the text over through a
    // promise waited on for up to 10 s.
    std::promise<std::string> notified;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> onCallerThread{false};
    XPCClient client(
        "updater", service,
        [&](const std::string& text)
        {
            onCallerThread.store(std::this_thread::get_id() == caller);
            notified.set_value(text);
        },
        0, true, true);
    EXPECT_EQ(Ask(client, "notify:news"), "done");
    auto future = notified.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "news");
    EXPECT_FALSE(onCallerThread.load());
}

TEST_F(XpcClients, NoServiceOrAServiceThatIsNotRootsIsAConnectionError)
{
    // Refused at once, long before the client would give up waiting (a service wrongly accepted
    // never answers: the wait would end by the timeout instead, failing the test, not hanging it).
    const auto limit = std::chrono::seconds(20);
    // The timeout is 20 s, passed in milliseconds (20000). A refusal counts only if it returns the
    // error text within half that time and leaves the client disconnected.
    auto refusedAtOnce = [&](const std::string& name)
    {
        XPCClient client("updater", name, nullptr, static_cast<uint32_t>(limit.count() * 1000), true, true);
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = Ask(client, "echo:x");
        EXPECT_FALSE(client.IsConnected());
        return answer == "error 2" && std::chrono::steady_clock::now() - start < limit / 2;
    };
    EXPECT_TRUE(refusedAtOnce("NoSuchService"));

    IpcTest::TestUser user;
    const std::string name = IpcTest::UniqueName("fake");
    // A listener owned by a test user sits exactly where the service socket would be; the client
    // must refuse it instead of talking to it.
    IpcTest::ForeignListener impostor(folder / (kXPCServicePrefix + name + ".sock"), user.Uid(), user.Gid());
    EXPECT_TRUE(refusedAtOnce(name));
}

TEST_F(XpcClients, AnOversizedFrameFromTheServiceEndsTheRequest)
{
    const std::string name = IpcTest::UniqueName("huge");
    const std::string path = folder / (kXPCServicePrefix + name + ".sock");
    // The session reads the request with a single recv of up to 256 bytes, answers with an
    // oversized length prefix and no body, then waits for the client to leave.
    SocketServer server(path, {[](int fd)
                               {
                                   char buffer[256];
                                   recv(fd, buffer, sizeof buffer, 0);
                                   WriteRaw(fd, std::string("\xff\xff\xff\x7f", 4));
                                   ReadBody(fd);
                               }});
    XPCClient client("updater", name, nullptr, 0, true, true);
    EXPECT_EQ(Ask(client, "echo:x"), "error 2");
}

TEST(IPCClientFront, AClientWithoutTransportFailsInsteadOfCrashing)
{
    // A transport value matching no transport: every call returns ConnectionError.
    IPCClient client("updater", "x", 7, nullptr, 0, true, true);
    std::string reply;
    EXPECT_EQ(client.Send("m", true).Code(), IPCErrorCode::ConnectionError);
    EXPECT_EQ(client.SendWithReply("m", false).Code(), IPCErrorCode::ConnectionError);
    EXPECT_EQ(client.WaitReply(reply).Code(), IPCErrorCode::ConnectionError);
    EXPECT_EQ(client.Reconnect().Code(), IPCErrorCode::ConnectionError);
}

TEST(IPCErrorCodeValue, EqualityIsByCode)
{
    // Equality compares codes only, so an error built with a code and a text equals Busy built
    // without a text.
    EXPECT_EQ(IPCErrorCode(4, "text"), IPCErrorCode(IPCErrorCode::Busy));
    EXPECT_FALSE(kIPCNoError.IsError());
    EXPECT_EQ(kIPCNoError.Code(), 0);
    EXPECT_TRUE(kIPCNoError.Text().empty());
    EXPECT_TRUE(IPCErrorCode(IPCErrorCode::BadMessage).IsError());
}

// ---------------------------------------------------------------------------------------------
// SocketClient

TEST(SocketClientTest, FramesAsWrittenAndRead)
{
    const std::string service = TestService();
    std::promise<std::vector<std::string>> bodies;
    // The session reads the first request, answers with a message spanning two lines plus a
    // trailing newline, then reads the second request. Only one trailing newline is dropped from
    // the reply.
    SocketServer server(SocketClient::SocketPath(service),
                        {[&bodies](int fd)
                         {
                             std::vector<std::string> seen{ReadBody(fd)};
                             WriteRaw(fd, Frame("source:svc\nreply:0\nmessage:line one\nline two\n"));
                             seen.push_back(ReadBody(fd));
                             bodies.set_value(seen);
                             // Hold the connection until the client leaves.
                             ReadBody(fd);
                         }});
    IPCClient client("updater", service, kTransportSocket, nullptr, 5000, false, true);
    EXPECT_EQ(Ask(client, "hello"), "line one\nline two");
    EXPECT_EQ(client.Send("fire", false), kIPCNoError);
    auto future = bodies.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A request body is source, reply flag and message on separate lines; the flag is 1 when a
    // reply is awaited and 0 for Send.
    EXPECT_EQ(future.get(), (std::vector<std::string>{"source:updater\nreply:1\nmessage:hello",
                                                      "source:updater\nreply:0\nmessage:fire"}));
}

TEST(SocketClientTest, CallsOutOfOrderAreRefused)
{
    const std::string service = TestService();
    // The same ordering rules as the XPC client: NoPendingReply before any request, Busy while one
    // is pending.
    SocketServer server(SocketClient::SocketPath(service), {Reply("source:s\nmessage:one")});
    SocketClient client("updater", service, nullptr, 5000, true);
    std::string reply = "kept";
    EXPECT_EQ(client.WaitReply(reply).Code(), IPCErrorCode::NoPendingReply);
    EXPECT_EQ(client.SendWithReply("a", true), kIPCNoError);
    EXPECT_EQ(client.SendWithReply("b", true).Code(), IPCErrorCode::Busy);
    EXPECT_EQ(client.Send("c", true).Code(), IPCErrorCode::Busy);
    EXPECT_EQ(client.WaitReply(reply), kIPCNoError);
    EXPECT_EQ(reply, "one");
}

TEST(SocketClientTest, FrameGrammar)
{
    struct Case
    {
        const char* body;
        bool ok;
        SocketFrame::Kind kind;
        const char* text;
    };
    // The body is lines of key:value. A message or notif line is required, and a single trailing
    // newline is dropped from its text. reply may appear at most once and only as 0 or 1. Unknown
    // keys, a line without a colon and an empty body are rejected. A first line starting with
    // "source" is accepted without the colon ("sourceXs"), but "sender" is refused. Colons after
    // the first stay in the text ("a:b").
    const std::vector<Case> cases = {
        {"source:s\nreply:1\nmessage:x", true, SocketFrame::Kind::Message, "x"},
        {"source:s\nmessage:x\n", true, SocketFrame::Kind::Message, "x"},
        {"source:s\nmessage:a\n\n", true, SocketFrame::Kind::Message, "a\n"},
        {"source:s\nmessage:", true, SocketFrame::Kind::Message, ""},
        {"sourceXs\nnotif:n", true, SocketFrame::Kind::Notification, "n"},
        {"source:s\nreply:0\nnotif:a:b", true, SocketFrame::Kind::Notification, "a:b"},
        {"source:s\nreply:2\nmessage:x", false, {}, ""},
        {"source:s\nreply:10\nmessage:x", false, {}, ""},
        {"source:s\nreply:1", false, {}, ""},
        {"source:s\nanswer:x", false, {}, ""},
        {"source:s\nreply:1\nreply:1\nmessage:x", false, {}, ""},
        {"sender:s\nmessage:x", false, {}, ""},
        {"source:s", false, {}, ""},
        {"source:s\nmessage x", false, {}, ""},
        {"", false, {}, ""},
    };
    for (const Case& c : cases)
    {
        SocketFrame frame;
        ASSERT_EQ(ParseSocketFrameBody(c.body, frame), c.ok) << c.body;
        if (c.ok)
        {
            EXPECT_EQ(frame.kind, c.kind) << c.body;
            EXPECT_EQ(frame.text, c.text) << c.body;
        }
    }
}

// Frames that break the grammar reach the caller as BadMessage; so does a length above the limit,
// which also gives the connection up (nothing of the body is read).
TEST(SocketClientTest, BrokenFramesAreBadMessages)
{
    // Three broken replies: a reply flag out of range, an unknown key, and a frame whose length
    // prefix exceeds the limit. Each gets a fresh server, with a second session that answers
    // "fresh".
    const std::vector<std::string> replies = {
        Frame("source:s\nreply:2\nmessage:x"),
        Frame("source:s\nunknown:x"),
        std::string("\x01\x00\x10\x00", 4) + "source:s\nmessage:x",
    };
    for (const std::string& bytes : replies)
    {
        const std::string service = TestService();
        SocketServer server(SocketClient::SocketPath(service), {[bytes](int fd)
                                                                {
                                                                    ReadBody(fd);
                                                                    WriteRaw(fd, bytes);
                                                                    ReadBody(fd);
                                                                },
                                                                Reply("source:s\nmessage:fresh")});
        SocketClient client("updater", service, nullptr, 5000, true);
        EXPECT_EQ(Ask(client, "q"), "error 6");
        // A connection that was given up is made again.
        if (bytes.size() > 4 && bytes[2] == '\x10')
        {
            EXPECT_EQ(client.Connect(), std::make_pair(kIPCNoError, true));
            EXPECT_EQ(Ask(client, "q"), "fresh");
        }
    }
}

// No reply within the timeout: an empty reply. A frame that stops half-way: Timeout, and the
// connection is given up, so the next send connects again.
TEST(SocketClientTest, TimeoutsAgainstASlowPeer)
{
    const std::string service = TestService();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Session one reads and never answers until released. Session two sends a length prefix
    // followed by only part of the promised body. Session three answers "fresh".
    SocketServer server(SocketClient::SocketPath(service),
                        {[released](int fd)
                         {
                             ReadBody(fd);
                             released.wait();
                         },
                         [](int fd)
                         {
                             ReadBody(fd);
                             WriteRaw(fd, std::string("\x20\x00\x00\x00source", 10));
                             ReadBody(fd);
                         },
                         Reply("source:s\nmessage:fresh")});
    SocketClient client("updater", service, nullptr, 30, true);
    const auto start = std::chrono::steady_clock::now();
    std::string reply = "stale";
    ASSERT_EQ(client.SendWithReply("first", true), kIPCNoError);
    // No reply within 30 ms is a success with an empty reply that overwrites "stale", and it must
    // come back well within 5 s.
    EXPECT_EQ(client.WaitReply(reply), kIPCNoError);
    EXPECT_EQ(reply, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Releasing session one lets the server accept the next connection.
    release.set_value();

    EXPECT_EQ(client.Reconnect(), kIPCNoError);
    // The half-sent frame times out, and the given-up connection makes the third Ask connect
    // again, this time to session three.
    EXPECT_EQ(Ask(client, "second"), "error 3");
    EXPECT_EQ(Ask(client, "third"), "fresh");
}

TEST(SocketClientTest, NotificationsReachTheHandlerDuringAndOutsideRequests)
{
    const std::string service = TestService();
    std::promise<void> sendIdle;
    std::shared_future<void> idle = sendIdle.get_future().share();
    SocketServer server(SocketClient::SocketPath(service),
                        {[idle](int fd)
                         {
                             // One notification arrives before the reply. The second is sent only
                             // after Ask has returned, so the handler must also fire while no
                             // request is pending.
                             ReadBody(fd);
                             WriteRaw(fd, Frame("source:s\nnotif:during"));
                             WriteRaw(fd, Frame("source:s\nmessage:answer"));
                             idle.wait();
                             WriteRaw(fd, Frame("source:s\nreply:0\nnotif:outside"));
                             ReadBody(fd);
                         }});
    std::mutex mutex;
    std::vector<std::string> notes;
    SocketClient client(
        "updater", service,
        [&](const std::string& text)
        {
            // The handler runs off the test thread, so the list is guarded by the mutex.
            std::lock_guard lock(mutex);
            notes.push_back(text);
        },
        5000, true);
    EXPECT_EQ(Ask(client, "q"), "answer");
    sendIdle.set_value();
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            std::lock_guard lock(mutex);
            return notes.size() == 2;
        }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(notes, (std::vector<std::string>{"during", "outside"}));
}

TEST(SocketClientTest, APeerGoingAwayMidRequestIsAConnectionError)
{
    const std::string service = TestService();
    // The session reads the request and returns, which closes the socket without a reply.
    SocketServer server(SocketClient::SocketPath(service), {[](int fd) { ReadBody(fd); }});
    SocketClient client("updater", service, nullptr, 5000, true);
    EXPECT_EQ(Ask(client, "q"), "error 2");
}

TEST(SocketClientTest, ALongServiceNameIsCutAt103Characters)
{
    // 150 extra characters make the path too long, so it is "/tmp/Velmora." plus the service, cut
    // to 103 characters. The client must reach the server at that cut path.
    const std::string service = TestService() + std::string(150, 'n');
    const std::string path = std::string("/tmp/Velmora.").append(service).substr(0, 103);
    SocketServer server(path, {Reply("source:s\nmessage:reached")});
    EXPECT_EQ(SocketClient::SocketPath(service), path);
    SocketClient client("updater", service, nullptr, 5000, true);
    EXPECT_EQ(Ask(client, "q"), "reached");
}

// Anyone can put a socket at /tmp/Velmora.<service>: one served by another user is not the service.
TEST(SocketClientTest, ASocketOfAnotherUserIsRefused)
{
    IpcTest::TestUser user;
    const std::string service = TestService();
    IpcTest::ForeignListener impostor(SocketClient::SocketPath(service), user.Uid(), user.Gid());
    SocketClient client("updater", service, nullptr, 5000, false);
    // Connect fails with ConnectionError, and a later request fails too instead of using the
    // foreign socket.
    EXPECT_EQ(client.Connect().first.Code(), IPCErrorCode::ConnectionError);
    EXPECT_EQ(Ask(client, "q"), "error 2");
}

// A request queued while no socket is open fails at once instead of waiting for ever.
TEST(SocketClientTest, ARequestWithoutAConnectionFails)
{
    // There is no server. Send fails at once, and so does SendWithReply with its second argument
    // true. With false, SendWithReply queues the request, and WaitReply reports the
    // ConnectionError.
    SocketClient client("updater", TestService(), nullptr, 5000, false);
    EXPECT_EQ(client.Send("m", false).Code(), IPCErrorCode::ConnectionError);
    std::string reply;
    EXPECT_EQ(client.SendWithReply("m", false), kIPCNoError);
    EXPECT_EQ(client.WaitReply(reply).Code(), IPCErrorCode::ConnectionError);
    EXPECT_EQ(client.SendWithReply("m", true).Code(), IPCErrorCode::ConnectionError);
}
