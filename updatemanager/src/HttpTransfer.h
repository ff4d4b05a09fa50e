#pragma once

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace Poco
{
class URI;
}
namespace Poco::Net
{
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
} // namespace Poco::Net

namespace Velmora::UpdateManager
{

class BodyStream;

// How the current transfer ended. Value 2 is not used.
enum class TransferState : int32_t
{
    Idle = 0,             // a request was opened; nothing has ended yet
    Finished = 1,         // the body was read to its end
    Error = 3,            // rejected status, unreadable Content-Range, or a failure after the announced end
    Interrupted = 4,      // the body stream failed before the announced end
    ConnectionFailed = 5, // sending the request or receiving the response head failed
};

// One HTTP or HTTPS GET at a time, its body handed out in chunks of at most 8192 bytes.
//
// Threads: Open, ReadChunk, CheckBodyEnd, GetJson and ClearCancel run on one thread at a time (the
// transfer thread). The read accessors (IsOk, GetProgress, GetExpectedSize, GetPosition, GetState,
// GetExtension, GetContentLength) may be called from any thread while a transfer runs; the values
// they read are written with atomic stores (the extension under a lock). Cancel may be called from
// any thread at any time: it is how an owner stops a transfer that is blocked in a read.
//
// A session is kept while scheme, host and port stay the same, so that keep-alive connections
// are reused. Every session gets connection, send and receive timeouts (DefaultTimeout), so a
// server that accepts and then says nothing cannot hold a transfer forever.
class HttpTransfer
{
public:
    using Headers = std::map<std::string, std::string>;

    // Largest JSON reply GetJson accepts, and the most of a rejected reply's body kept for its log.
    static constexpr int64_t MaxReplySize = 16 * 1024 * 1024;
    static constexpr std::size_t ChunkSize = 8192;

    HttpTransfer();
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Sends a GET for the URL (with "http://" put in front when it names no scheme) and receives
    // the response head. Credentials are taken only from the URL's user-info. The route is read
    // from the proxy variables at every call (EnvironmentProxy.h); a proxy variable that cannot be
    // used fails the request (ConnectionFailed) rather than going around the proxy. Never throws.
    HttpTransfer& Open(const std::string& url, const Headers& headers = {});

    // Reads up to 8192 body bytes into the sink; returns how many were read (0 when none). It
    // returns as soon as a read has delivered bytes: a server that trickles its body one byte at
    // a time must not hold the caller for 8192 of its intervals.
    int64_t ReadChunk(std::ostream& sink);

    // Any thread: ends the current transfer at once, also when a read or the response head is
    // being waited for (the connection is shut for reading, which wakes the blocked read). The
    // body then ends Interrupted; Open fails (ConnectionFailed) until ClearCancel is called.
    void Cancel();
    // Transfer thread, or while no transfer runs: lets Open work again after a Cancel.
    void ClearCancel();
    bool IsCancelled() const { return cancelled.load(); }

    // One test of the body loop: returns true, with the end state set and the body stream
    // released, when the body has ended (end of stream or all announced bytes read: Finished) or
    // failed (Interrupted before the announced end, else Error). False: call ReadChunk again.
    bool CheckBodyEnd();

    // Fetches the URL and parses its whole body as JSON into the tree. Never throws. The whole
    // reply, head and body, must arrive within ReplyDeadline(); a server that keeps sending a byte
    // now and then is cut off then. Clears an earlier Cancel first.
    bool GetJson(const std::string& url, boost::property_tree::ptree& tree, const Headers& headers = {});

    // The parsing step of GetJson on its own, with its log lines: swaps the parsed document into
    // the tree on success. Needs no network.
    static bool ParseJson(const std::string& text, boost::property_tree::ptree& tree);

    // The first byte to request in the next Open ("Range: bytes=<offset>-"); 0 asks for everything.
    void SetResumeOffset(int64_t offset);

    bool IsOk() const { return ok.load(); }
    double GetProgress() const { return progress.load(); }
    int64_t GetExpectedSize() const { return contentLength.load() + resumeOffset.load(); }
    int64_t GetPosition() const { return position.load(); }
    TransferState GetState() const { return state.load(); }
    std::string GetExtension() const;
    int64_t GetContentLength() const { return contentLength.load(); }
    int64_t GetBytesRead() const { return bytesRead.load(); }
    // The HTTP status of the last response head received; 0 when none was received.
    int GetStatus() const { return status.load(); }
    // How many sessions this object has created: a second request to the same scheme, host and
    // port reuses the session and leaves it unchanged.
    int64_t SessionsCreated() const { return sessionsCreated.load(); }

    // Connection, send and receive timeout of every session created afterwards (30 s at start).
    // Tests shorten it; the program keeps the default.
    static void SetDefaultTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds DefaultTimeout();
    // How long GetJson waits for a whole reply: twice the timeout of one read.
    static std::chrono::milliseconds ReplyDeadline();

    // The "Content-Range" of a 206 reply: "bytes first-last/total", total -1 for "*". `valid` is
    // false when the reply was not a 206 or the header is missing or unreadable.
    struct ContentRange
    {
        bool valid = false;
        int64_t first = -1;
        int64_t last = -1;
        int64_t total = -1;
    };
    // After Open, on the transfer thread.
    const ContentRange& GetContentRange() const { return contentRange; }

private:
    // The steps of Open.
    void ResetForRequest();
    void UseSessionFor(const Poco::URI& uri, bool secure);
    void PrepareRequest(Poco::Net::HTTPRequest& request, const Poco::URI& uri, const Headers& headers,
                        int64_t offset);
    // False when no usable head came (the transfer is then ConnectionFailed).
    bool TakeResponseHead(Poco::Net::HTTPResponse& response, const std::string& target, int64_t offset);
    // The statuses taken as content, and the 416 that says the whole file is already here.
    void JudgeStatus(Poco::Net::HTTPResponse& response, const std::string& target, int64_t offset);

    void CloseSocket();
    void WatchSocket();
    void ForgetSocket();
    void SetProgress();
    void ReadBody(std::ostream& sink, int64_t limit);
    void SetExtension(const std::string& value);

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    std::istream* responseStream = nullptr;
    // Reads plain (not chunked) bodies straight from the session's socket; responseStream then
    // points to it.
    std::unique_ptr<BodyStream> bodyStream;
    std::array<char, ChunkSize> buffer{};
    std::atomic<int64_t> bytesRead{0};
    std::atomic<double> progress{0.0};
    std::atomic<int64_t> position{0};
    std::atomic<TransferState> state{TransferState::Idle};
    std::atomic<bool> ok{false};
    std::atomic<int64_t> contentLength{0};
    std::atomic<int64_t> resumeOffset{0};
    std::string extension;
    std::atomic<int64_t> sessionsCreated{0};
    std::atomic<int> status{0};
    ContentRange contentRange;
    // Chunked bodies have their own end: a failure before the last chunk is a cut.
    bool chunkedBody = false;
    mutable std::mutex extensionMutex;

    // Cancel and the transfer thread meet here. `watchedSocket` is a duplicate of the connection's
    // descriptor: Cancel shuts the connection through it, and because it keeps the socket open, the
    // number can never name another file that the library's own close let the system reuse.
    std::mutex cancelMutex;
    int watchedSocket = -1;
    bool shutByCancel = false;
    std::atomic<bool> cancelled{false};
};

} // namespace Velmora::UpdateManager
