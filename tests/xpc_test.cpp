// labels: threads root
#include "platform/Xpc.h"
#include "platform/XpcWire.h"
#include "support/IpcTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace Velmora::Platform::Xpc;

namespace
{

// What reached one handler: every call, in order.
class Calls
{
public:
    // The handler captures this, so the Calls object must outlive every connection using it; the
    // tests declare it before the connection's scope for that reason. Objects are never removed,
    // so size 1 is reached only once and the promise is set only once.
    Handler Recorder()
    {
        return [this](const Object& object)
        {
            std::lock_guard lock(mutex);
            objects.push_back(object);
            if (objects.size() == 1)
                first.set_value();
        };
    }
    // Waits (bounded) for the first call.
    bool WaitFirst() { return firstDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
    // Returns a copy taken under the lock, so callers can inspect it while handlers may still be
    // running on other threads.
    std::vector<Object> All()
    {
        std::lock_guard lock(mutex);
        return objects;
    }
    size_t Count() { return All().size(); }
    // Keeps only the error objects, in the order they arrived.
    std::vector<Error> Errors()
    {
        std::vector<Error> errors;
        for (const Object& object : All())
            if (object.IsError())
                errors.push_back(object.GetError());
        return errors;
    }

private:
    std::mutex mutex;
    std::vector<Object> objects;
    std::promise<void> first;
    // Initialised from first, which is declared above it; member order guarantees the promise
    // exists before get_future is called.
    std::future<void> firstDone = first.get_future();
};

// The text goes in as data under "message", which is the key and type the test service reads with
// GetData.
Dictionary Text(const std::string& text)
{
    Dictionary message;
    message.SetString("source", "test");
    message.SetData("message", text);
    return message;
}

class XpcLayer : public ::testing::Test
{
protected:
    // Endpoints are created as <folder>/<name>.sock, so pointing both folders at temp dirs
    // isolates each test; TearDown resets them to "" for the tests that follow.
    void SetUp() override
    {
        SetPrivilegedFolderForTesting(privilegedDir.Path().string());
        SetUserFolderForTesting(userDir.Path().string());
    }
    void TearDown() override
    {
        SetPrivilegedFolderForTesting("");
        SetUserFolderForTesting("");
    }

    // A service that answers every request with its own text reversed, except "hold" (no answer),
    // "close" (the peer is closed) and "notify" (a notification before the answer).
    std::unique_ptr<Listener> StartService(const std::string& name, bool privileged,
                                           Listener::Filter filter = {})
    {
        std::string error;
        auto listener = Listener::Create(name, privileged, error);
        // A failed Create records a failure and returns null; the callers then stop through
        // ASSERT_TRUE.
        EXPECT_TRUE(listener) << error;
        if (!listener)
            return nullptr;
        listener->Start(std::move(filter),
                        [this](Peer& peer, const Message& message)
                        {
                            {
                                // The credentials are recorded before the request is looked at, so
                                // Seen() lists every message that reached this handler; an empty
                                // list proves the handler never ran.
                                std::lock_guard lock(seenMutex);
                                seen.push_back(peer.Credentials());
                            }
                            const std::string* text = message.dictionary.GetData("message");
                            // A message without data counts as an empty request and gets an empty
                            // reversed text back.
                            const std::string request = text ? *text : "";
                            if (request == "hold")
                                return;
                            if (request == "close")
                            {
                                peer.Close();
                                return;
                            }
                            if (request == "notify")
                                peer.Send(Text("news"));
                            // The reply starts as a copy of the request, so other keys such as
                            // "extra" come back unchanged and only "message" is reversed.
                            Dictionary reply = message.dictionary;
                            reply.SetData("message", std::string(request.rbegin(), request.rend()));
                            peer.Reply(message, std::move(reply));
                        });
        return listener;
    }

    std::vector<PeerCredentials> Seen()
    {
        std::lock_guard lock(seenMutex);
        return seen;
    }

    TempDir privilegedDir;
    TempDir userDir;
    std::mutex seenMutex;
    std::vector<PeerCredentials> seen;
};

// Client and service run in this same process, so this path is what the service should report as
// the peer's executable.
std::string SelfExecutable()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

} // namespace

TEST_F(XpcLayer, DictionariesTravelWithTheirTypesAndTheServiceKnowsItsPeer)
{
    auto service = StartService("echo", true);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->Path(), privilegedDir / "echo.sock");
    struct stat st
    {
    };
    ASSERT_EQ(stat(service->Path().c_str(), &st), 0);
    // Mode 0666 on the socket lets any local user connect; refusing peers is left to the filter.
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "every user may knock; the service decides who is served";

    Calls reply;
    Calls events;
    {
        // Scoped so that the connection is destroyed before the checks that follow the block.
        Connection connection("echo", true);
        connection.SetEventHandler(events.Recorder());
        connection.Resume();
        Dictionary request;
        // An 8-byte string with a zero byte at index 3; only "cut" comes back, because strings end
        // at their first zero byte.
        request.SetString("source", std::string("cut\0here", 8));
        // Data that starts with a zero byte, 0x01 and 0xff and then runs to 300003 bytes checks
        // binary content and a large frame; the service sends it back reversed.
        const std::string bytes = std::string("\0\x01\xff", 3) + std::string(300000, 'x');
        request.SetData("message", bytes);
        request.SetString("extra", "kept");
        connection.SendWithReply(request, reply.Recorder());
        ASSERT_TRUE(reply.WaitFirst());

        const Object answer = reply.All().at(0);
        ASSERT_FALSE(answer.IsError());
        const Dictionary& dictionary = answer.GetDictionary();
        ASSERT_TRUE(dictionary.GetString("source"));
        EXPECT_EQ(*dictionary.GetString("source"), "cut") << "strings are C strings";
        EXPECT_EQ(*dictionary.GetData("message"), std::string(bytes.rbegin(), bytes.rend()));
        EXPECT_EQ(*dictionary.GetString("extra"), "kept");
        EXPECT_EQ(dictionary.GetData("source"), nullptr) << "a string is not data";
        EXPECT_EQ(dictionary.GetString("message"), nullptr) << "data is not a string";

        // A notification arrives on the event handler, before the reply that follows it.
        Calls second;
        // For "notify" the service sends "news" before the reply, and the reply is "notify"
        // reversed, "yfiton".
        connection.SendWithReply(Text("notify"), second.Recorder());
        ASSERT_TRUE(second.WaitFirst());
        // Checked only once the second reply is in, which relies on the notification arriving
        // first.
        ASSERT_EQ(events.Count(), 1u);
        EXPECT_EQ(*events.All()[0].GetDictionary().GetData("message"), "news");
        EXPECT_EQ(*second.All()[0].GetDictionary().GetData("message"), "yfiton");
    }
    // Destroying the connection adds no further call to a reply handler that was already answered.
    EXPECT_EQ(reply.Count(), 1u);
    // Destroying the connection cancelled it: the event handler heard it once.
    EXPECT_EQ(events.Errors(), std::vector<Error>{Error::ConnectionInvalid});

    const auto peers = Seen();
    ASSERT_FALSE(peers.empty());
    EXPECT_EQ(peers[0].pid, getpid());
    // uid 0 holds because this test runs as root.
    EXPECT_EQ(peers[0].uid, 0u);
    EXPECT_EQ(peers[0].executable, SelfExecutable());
}

// Every reply handler runs exactly once, whatever becomes of the connection.
TEST_F(XpcLayer, EveryReplyHandlerRunsOnce)
{
    auto service = StartService("once", true);
    ASSERT_TRUE(service);

    struct Case
    {
        const char* name;
        std::string service;
        std::string request;
        bool cancel;
        Error expected;
    };
    // "missing" has no socket at all; "hold" is never answered and is cancelled; "close" makes the
    // service close the peer; the last request is one byte above the frame-body limit once it is
    // sent as data.
    const std::vector<Case> cases = {
        {"no such service", "missing", "x", false, Error::ConnectionInvalid},
        {"cancelled while waiting", "once", "hold", true, Error::ConnectionInvalid},
        {"peer went away", "once", "close", false, Error::ConnectionInterrupted},
        {"message too large", "once", std::string(Wire::kMaxFrameBody + 1, 'x'), false,
         Error::ConnectionInvalid},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Calls reply;
        Calls events;
        {
            Connection connection(c.service, true);
            connection.SetEventHandler(events.Recorder());
            connection.Resume();
            connection.SendWithReply(Text(c.request), reply.Recorder());
            // The cancel comes right after the send, while the reply is still owed.
            if (c.cancel)
                connection.Cancel();
            ASSERT_TRUE(reply.WaitFirst());
            const std::vector<Error> errors = reply.Errors();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.expected);
        }
        EXPECT_EQ(reply.Count(), 1u);
        // ConnectionInvalid reaches the event handler once, at the latest when the connection goes.
        const std::vector<Error> events_ = events.Errors();
        // Only ConnectionInvalid is counted, because the "close" case also delivers
        // ConnectionInterrupted to the event handler.
        EXPECT_EQ(std::count(events_.begin(), events_.end(), Error::ConnectionInvalid), 1);
    }

    // A reply still owed when the connection is destroyed: ConnectionInvalid.
    Calls owed;
    {
        Connection connection("once", true);
        connection.Resume();
        // The service never answers "hold", so the handler fires only when the connection is
        // destroyed at the end of the block.
        connection.SendWithReply(Text("hold"), owed.Recorder());
    }
    EXPECT_EQ(owed.Errors(), std::vector<Error>{Error::ConnectionInvalid});

    // Sent before Resume and never resumed: still answered.
    Calls neverResumed;
    {
        Connection connection("once", true);
        // Without Resume nothing is ever sent, yet destruction still answers the pending handler.
        connection.SendWithReply(Text("abc"), neverResumed.Recorder());
    }
    EXPECT_EQ(neverResumed.Errors(), std::vector<Error>{Error::ConnectionInvalid});
}

TEST_F(XpcLayer, AfterAnInterruptionTheNextMessageConnectsAgain)
{
    auto service = StartService("again", true);
    ASSERT_TRUE(service);
    Calls events;
    Connection connection("again", true);
    connection.SetEventHandler(events.Recorder());
    connection.Resume();

    Calls broken;
    // After an interruption the connection stays usable: the event handler sees
    // ConnectionInterrupted but not ConnectionInvalid.
    connection.SendWithReply(Text("close"), broken.Recorder());
    ASSERT_TRUE(broken.WaitFirst());
    EXPECT_EQ(broken.Errors(), std::vector<Error>{Error::ConnectionInterrupted});

    Calls next;
    connection.SendWithReply(Text("abc"), next.Recorder());
    ASSERT_TRUE(next.WaitFirst());
    ASSERT_FALSE(next.All()[0].IsError());
    EXPECT_EQ(*next.All()[0].GetDictionary().GetData("message"), "cba");
    EXPECT_EQ(events.Errors(), std::vector<Error>{Error::ConnectionInterrupted});

    // Once cancelled, nothing goes out any more.
    connection.Cancel();
    Calls late;
    // A send after Cancel still calls its handler, with ConnectionInvalid.
    connection.SendWithReply(Text("abc"), late.Recorder());
    ASSERT_TRUE(late.WaitFirst());
    EXPECT_EQ(late.Errors(), std::vector<Error>{Error::ConnectionInvalid});
}

// A privileged service is root's: its folder is root's alone and the process listening runs as root.
// Anything else counts as no service at all.
TEST_F(XpcLayer, APrivilegedServiceMustProveItIsRoots)
{
    auto service = StartService("guarded", true);
    ASSERT_TRUE(service);
    // Supplies a non-root uid and gid for the folder and the impostor listeners.
    IpcTest::TestUser user;

    // Gives the reversed reply text, or "error" when the handler got an error object.
    auto outcome = [](const std::string& name, bool privileged)
    {
        Calls reply;
        Connection connection(name, privileged);
        connection.Resume();
        connection.SendWithReply(Text("abc"), reply.Recorder());
        EXPECT_TRUE(reply.WaitFirst());
        const Object answer = reply.All().at(0);
        return answer.IsError() ? "error" : *answer.GetDictionary().GetData("message");
    };
    EXPECT_EQ(outcome("guarded", true), "cba");

    const std::string folder = privilegedDir.Path().string();
    // The folder is world-writable, so the service is refused; 0700 and the later chown back to
    // root restore a folder that passes.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(outcome("guarded", true), "error") << "a folder others can write into";
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), user.Uid(), user.Gid()), 0);
    EXPECT_EQ(outcome("guarded", true), "error") << "a folder of another user";
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    EXPECT_EQ(outcome("guarded", true), "cba");

    {
        // A listener owned by another user inside the privileged folder is treated as no service.
        IpcTest::ForeignListener impostor(folder + "/impostor.sock", user.Uid(), user.Gid());
        EXPECT_EQ(outcome("impostor", true), "error") << "a listener that is not root";
    }
    {
        // A per-user service must run as this user (root here) or as root.
        IpcTest::ForeignListener impostor(userDir / "mine.sock", user.Uid(), user.Gid());
        EXPECT_EQ(outcome("mine", false), "error");
    }
    // The same name, now served by this process as root, is accepted once the impostor is gone.
    auto own = StartService("mine", false);
    ASSERT_TRUE(own);
    EXPECT_EQ(outcome("mine", false), "cba");
}

TEST_F(XpcLayer, ARefusedPeerIsClosedBeforeAnythingIsRead)
{
    // Atomic because the filter runs on the service's threads, not the test's.
    std::atomic<int> asked{0};
    auto service = StartService("picky", true,
                                [&asked](const PeerCredentials& peer)
                                {
                                    ++asked;
                                    // The test binary never has this path, so every peer is
                                    // refused.
                                    return peer.executable == "/nonexistent/updater";
                                });
    ASSERT_TRUE(service);
    Calls reply;
    {
        Connection connection("picky", true);
        connection.Resume();
        connection.SendWithReply(Text("abc"), reply.Recorder());
        ASSERT_TRUE(reply.WaitFirst());
    }
    // The refused peer is closed from the far side, which the client reports as
    // ConnectionInterrupted rather than ConnectionInvalid.
    EXPECT_EQ(reply.Errors(), std::vector<Error>{Error::ConnectionInterrupted});
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(Seen().empty()) << "the message handler never ran";
}

// A peer that breaks the frame rules is closed, and its frame never reaches the handler. An
// oversized length is refused before the body arrives.
TEST_F(XpcLayer, APeerBreakingTheFrameRulesIsClosed)
{
    auto service = StartService("strict", true);
    ASSERT_TRUE(service);

    // A frame is a 4-byte length in host byte order followed by the body.
    auto frameWithBody = [](const std::string& body)
    {
        const uint32_t length = static_cast<uint32_t>(body.size());
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        return frame + body;
    };
    // The header announces one byte more than the limit and only 7 body bytes follow, so the
    // refusal has to come from the length alone.
    const std::string tooLong = []
    {
        const uint32_t length = Wire::kMaxFrameBody + 1;
        return std::string(reinterpret_cast<const char*>(&length), 4) + "partial";
    }();
    // Going by the body layout in BodiesThatBreakTheFormatAreRefused, the last case has a kind
    // byte and 8 id bytes but only one byte where the 4-byte entry count belongs.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"length above the limit", tooLong},
        {"unknown frame kind", frameWithBody(std::string("\x07", 1) + std::string(12, '\0'))},
        {"body cut short", frameWithBody(std::string("\x01", 1) + std::string(8, '\0') + "\x05")},
    };
    for (const auto& [name, bytes] : cases)
    {
        SCOPED_TRACE(name);
        // A raw socket bypasses Connection so that malformed bytes can be sent.
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address is zero-filled, so sun_path stays terminated after the copy.
        service->Path().copy(address.sun_path, service->Path().size());
        ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        pollfd fd{s, POLLIN, 0};
        // A closed connection makes the socket readable, so poll returns 1 within 10 seconds.
        ASSERT_EQ(poll(&fd, 1, 10000), 1) << "the service closes the connection";
        char byte;
        // recv gives 0 at end of stream or -1 on a reset; either way, no answer arrives.
        EXPECT_LE(recv(s, &byte, 1, 0), 0);
        close(s);
    }
    EXPECT_TRUE(Seen().empty());
}

TEST_F(XpcLayer, AListenerDoesNotTakeOverALiveEndpoint)
{
    auto first = StartService("single", true);
    ASSERT_TRUE(first);
    std::string error;
    EXPECT_FALSE(Listener::Create("single", true, error));
    // Creating a second listener on a live endpoint fails, and the error names "another process".
    EXPECT_NE(error.find("another process"), std::string::npos) << error;

    // A file that is not a socket is never removed.
    const std::string plain = privilegedDir.Write("plain.sock", "data");
    EXPECT_FALSE(Listener::Create("plain", true, error));
    EXPECT_TRUE(std::filesystem::exists(plain));

    // A socket nobody listens on any more is replaced; stopping removes the endpoint.
    first.reset();
    // Destroying the listener removes its socket file.
    EXPECT_FALSE(std::filesystem::exists(privilegedDir / "single.sock"));
    {
        // Binding creates the socket file; closing without listening leaves a stale socket that no
        // one accepts on.
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = privilegedDir / "single.sock";
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(s);
    }
    // The stale socket is replaced, unlike the live one above.
    auto second = StartService("single", true);
    EXPECT_TRUE(second);
}

// Each peer has its own thread: a handler that takes long holds up only its own peer.
TEST_F(XpcLayer, ASlowPeerDoesNotHoldUpTheOthers)
{
    std::promise<void> release;
    // Shared, so the copy captured by the handler can wait on it.
    std::shared_future<void> released = release.get_future().share();
    std::string error;
    auto listener = Listener::Create("busy", true, error);
    ASSERT_TRUE(listener) << error;
    listener->Start({},
                    [released](Peer& peer, const Message& message)
                    {
                        const std::string* text = message.dictionary.GetData("message");
                        // Only "slow" blocks, until release is set.
                        if (text && *text == "slow")
                            released.wait();
                        Dictionary reply;
                        reply.SetData("message", text ? *text + "!" : "");
                        peer.Reply(message, std::move(reply));
                    });

    Connection slow("busy", true);
    slow.Resume();
    Calls slowReply;
    slow.SendWithReply(Text("slow"), slowReply.Recorder());

    Connection quick("busy", true);
    quick.Resume();
    Calls quickReply;
    quick.SendWithReply(Text("quick"), quickReply.Recorder());
    ASSERT_TRUE(quickReply.WaitFirst());
    EXPECT_EQ(*quickReply.All()[0].GetDictionary().GetData("message"), "quick!");
    // "slow" is still unanswered while "quick" has already been answered, so each peer runs on its
    // own thread.
    EXPECT_EQ(slowReply.Count(), 0u);

    // Unblocks the slow handler so its reply can arrive.
    release.set_value();
    ASSERT_TRUE(slowReply.WaitFirst());
    EXPECT_EQ(*slowReply.All()[0].GetDictionary().GetData("message"), "slow!");
}

TEST(XpcWire, FramesSurviveAnyCutOfTheStream)
{
    Wire::Frame frame;
    frame.kind = Wire::FrameKind::Request;
    // Each byte of the id differs, so a wrong byte order or a truncated id changes the value.
    frame.id = 0x0102030405060708ull;
    frame.dictionary.SetString("source", "updater");
    frame.dictionary.SetData("message", std::string("a\0b", 3));
    const std::string bytes = Wire::Encode(frame) + Wire::Encode(frame);

    Wire::FrameReader reader;
    std::vector<Wire::Frame> frames;
    // Feeding one byte at a time and draining every Ready frame after each byte tests every
    // possible cut, including the one between the two frames.
    for (char c : bytes)
    {
        reader.Append(&c, 1);
        Wire::Frame next;
        while (reader.Next(next) == Wire::FrameReader::Status::Ready)
            frames.push_back(next);
    }
    ASSERT_EQ(frames.size(), 2u);
    for (const Wire::Frame& got : frames)
    {
        EXPECT_EQ(got.kind, frame.kind);
        EXPECT_EQ(got.id, frame.id);
        EXPECT_EQ(got.dictionary, frame.dictionary);
    }
    // Both frames were consumed completely, with no bytes left over.
    EXPECT_EQ(reader.Buffered(), 0u);

    Wire::Frame huge;
    // A body of kMaxFrameBody data bytes plus its key and entry header is over the limit, so
    // Encode returns an empty string.
    huge.dictionary.SetData("message", std::string(Wire::kMaxFrameBody, 'x'));
    EXPECT_EQ(Wire::Encode(huge), "") << "a frame above the limit is not written";
}

TEST(XpcWire, BodiesThatBreakTheFormatAreRefused)
{
    // A 4-byte length or count in host byte order.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // Kind byte 1 followed by 8 zero id bytes; the entry count comes after it.
    const std::string header = std::string("\x01", 1) + std::string(8, '\0');
    // An entry is a type byte, then the key's length and bytes, then the value's length and bytes.
    auto entry = [&](char type, const std::string& key, const std::string& value)
    {
        return std::string(1, type) + u32(static_cast<uint32_t>(key.size())) + key +
               u32(static_cast<uint32_t>(value.size())) + value;
    };
    Wire::Frame frame;
    // A data entry (type 2) may hold a zero byte; this valid body is the baseline, so each case
    // below differs from it in one point.
    ASSERT_TRUE(Wire::DecodeBody(header + u32(1) + entry(2, "k", std::string("\0", 1)), frame));

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"kind 3", std::string("\x03", 1) + std::string(8, '\0') + u32(0)},
        {"unknown value type", header + u32(1) + entry(3, "k", "v")},
        {"zero byte in a key", header + u32(1) + entry(1, std::string("k\0", 2), "v")},
        {"zero byte in a string", header + u32(1) + entry(1, "k", std::string("v\0", 2))},
        {"key twice", header + u32(2) + entry(1, "k", "v") + entry(2, "k", "w")},
        {"more entries announced", header + u32(2) + entry(1, "k", "v")},
        {"value longer than the body",
         header + u32(1) + std::string("\x01", 1) + u32(1) + "k" + u32(1000) + "v"},
        {"bytes after the last entry", header + u32(1) + entry(1, "k", "v") + "!"},
    };
    // DecodeBody returns false for each malformed body.
    for (const auto& [name, body] : cases)
        EXPECT_FALSE(Wire::DecodeBody(body, frame)) << name;
}
