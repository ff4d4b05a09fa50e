#include "updatemanager/src/HttpTransfer.h"

#include "updatemanager/src/JsonText.h"

#include "basictools/CLog.h"
#include "basictools/LogText.h"
#include "updatemanager/src/EnvironmentProxy.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
// Quiets the deprecation note of the placeholders that the JSON reader pulls in.
#ifndef BOOST_BIND_GLOBAL_PLACEHOLDERS
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#endif
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* Category = "web";

std::atomic<int64_t> defaultTimeoutMs{30000};

// A Content-Length that is negative, unreadable, or so large that adding the resume offset to it
// would overflow, is a malformed reply: nothing sensible can be read after it.
int64_t ParseContentLength(const std::string& text, int64_t offset)
{
    if (text.empty())
        return -1;
    Poco::Int64 length = 0;
    if (!Poco::NumberParser::tryParse64(text, length, ',') || length < 0 ||
        length > std::numeric_limits<int64_t>::max() - std::max<int64_t>(offset, 0))
        throw Poco::Net::MessageException("malformed Content-Length: " + text.substr(0, 64));
    return length;
}

// "bytes first-last/total" (total may be "*"); invalid when anything else.
HttpTransfer::ContentRange ParseContentRange(const std::string& value)
{
    HttpTransfer::ContentRange range;
    if (value.rfind("bytes ", 0) != 0)
        return range;
    const std::string spec = value.substr(6);
    const std::size_t dash = spec.find('-');
    const std::size_t slash = spec.find('/');
    if (dash == std::string::npos || slash == std::string::npos || dash > slash)
        return range;
    Poco::UInt64 first = 0;
    Poco::UInt64 last = 0;
    Poco::UInt64 total = 0;
    constexpr auto max = static_cast<Poco::UInt64>(std::numeric_limits<int64_t>::max());
    if (!Poco::NumberParser::tryParseUnsigned64(spec.substr(0, dash), first) ||
        !Poco::NumberParser::tryParseUnsigned64(spec.substr(dash + 1, slash - dash - 1), last) ||
        first > last || last >= max)
        return range;
    const std::string totalText = spec.substr(slash + 1);
    if (totalText != "*")
    {
        if (!Poco::NumberParser::tryParseUnsigned64(totalText, total) || total > max || last >= total)
            return range;
        range.total = static_cast<int64_t>(total);
    }
    range.first = static_cast<int64_t>(first);
    range.last = static_cast<int64_t>(last);
    range.valid = true;
    return range;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The library's path-and-query text is already percent-encoded; encoding it a second time would
// turn every "%XX" into "%25XX" and ask for another resource. Escapes are therefore kept as they
// are and only the rest goes through the encoder, with ";" and "," reserved as well.
std::string EncodeRequestTarget(const std::string& pathAndQuery)
{
    std::string target;
    std::string run;
    for (std::size_t i = 0; i < pathAndQuery.size(); ++i)
    {
        if (pathAndQuery[i] == '%' && i + 2 < pathAndQuery.size() && IsHexDigit(pathAndQuery[i + 1]) &&
            IsHexDigit(pathAndQuery[i + 2]))
        {
            Poco::URI::encode(run, ";,", target);
            run.clear();
            target.append(pathAndQuery, i, 3);
            i += 2;
        }
        else
            run += pathAndQuery[i];
    }
    Poco::URI::encode(run, ";,", target);
    return target;
}

std::string LastSegmentExtension(const Poco::URI& uri)
{
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    if (segments.empty())
        return {};
    const std::string& last = segments.back();
    if (last == "." || last == "..")
        return {};
    std::size_t dot = last.rfind('.');
    return dot == std::string::npos ? std::string() : last.substr(dot);
}

// The value of the first "filename=" token of a Content-Disposition header; empty when none.
std::string DispositionFileName(const std::string& value)
{
    std::vector<std::string> tokens;
    boost::split(tokens, value, boost::is_any_of("; "), boost::token_compress_on);
    for (const std::string& token : tokens)
    {
        if (token.compare(0, 9, "filename=") != 0)
            continue;
        std::string name = token.substr(9);
        std::size_t first = name.find_first_not_of('"');
        if (first == std::string::npos)
            return {};
        std::size_t last = name.find_last_not_of('"');
        return name.substr(first, last - first + 1);
    }
    return {};
}

// The proxy the environment names for the host; throws when the variable cannot be used.
Poco::Net::HTTPClientSession::ProxyConfig ProxyConfigFor(const std::string& host, bool secure)
{
    CLog* log = CLog::GetInstance();
    const ProxyChoice choice = ChooseProxy(secure, host);
    Poco::Net::HTTPClientSession::ProxyConfig config;
    config.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;
    switch (choice.kind)
    {
    case ProxyChoice::Kind::Direct:
        if (!choice.variable.empty())
            log->Log(Category, LogLevel::Debug, "No proxy for ", host, " (", choice.variable, ")");
        break;
    case ProxyChoice::Kind::Unusable:
        // Going direct instead would send the request where the user said it must not go, and
        // in a network that allows only the proxy it would fail late and say less.
        throw std::runtime_error("the proxy in " + choice.variable + " cannot be used (" + choice.problem +
                                 "): " + choice.shownValue);
    case ProxyChoice::Kind::Proxy:
        config.host = choice.server.host;
        config.port = choice.server.port;
        if (choice.server.hasCredentials)
        {
            config.username = choice.server.user;
            config.password = choice.server.password;
            config.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC;
        }
        log->Log(Category, LogLevel::Info, "Using proxy ", choice.server.Display(), " (", choice.variable,
                 ") for ", host, choice.server.hasCredentials ? " with credentials" : "");
        break;
    }
    return config;
}

void LogReceived(const std::string& text)
{
    if (CLog::GetInstance()->IsEnabled(Category, LogLevel::Debug))
        CLog::GetInstance()->Log(Category, LogLevel::Debug, "Received:\n", text);
}

} // namespace

// A response body read straight from the session's socket in blocks of up to 256 KiB. The
// library's own body streams refill a 4 KiB buffer per system call, which on a fast link costs
// more than the data itself; the chunks handed to the caller stay 8192 bytes. Socket errors and
// timeouts surface as exceptions of the read, which the stream turns into its bad state, as with
// the library's streams.
//
// Chunked bodies are decoded here too: the library's decoder reports a connection that closes
// before the last chunk as a plain end of stream, so a cut body would pass for a whole one. Here
// such a cut is an exception of the read, that is the stream's bad state.
class BodyStream : public std::istream
{
public:
    // `length`: the announced body length, or -1 when the body ends with the connection; ignored
    // when the body is `chunked`.
    BodyStream(Poco::Net::HTTPClientSession& session, int64_t length, bool chunked)
        : std::istream(nullptr), body(session, length, chunked)
    {
        rdbuf(&body);
    }

private:
    class Buffer : public std::streambuf
    {
    public:
        Buffer(Poco::Net::HTTPClientSession& session, int64_t length, bool chunked_)
            : socket(session.socket()), remaining(chunked_ ? -1 : length), chunked(chunked_), raw(BlockSize)
        {
            // Body bytes that arrived together with the response head.
            Poco::Buffer<char> early(0);
            session.drainBuffer(early);
            if (early.size() > raw.size())
                raw.resize(early.size());
            std::copy_n(early.begin(), early.size(), raw.begin());
            rawEnd = early.size();
        }

    protected:
        int_type underflow() override
        {
            if (gptr() < egptr())
                return traits_type::to_int_type(*gptr());
            return chunked ? NextChunkData() : NextPlainData();
        }

        // What can be taken without waiting, so that a chunk is filled from what has arrived.
        std::streamsize showmanyc() override
        {
            std::size_t buffered = rawEnd - rawPos;
            if (chunked)
            {
                if (finished)
                    return -1;
                return static_cast<std::streamsize>(std::min<std::size_t>(buffered, chunkLeft));
            }
            if (remaining == 0)
                return -1;
            std::size_t ready = buffered;
            if (ready == 0)
            {
                try
                {
                    ready = static_cast<std::size_t>(std::max(0, socket.available()));
                }
                catch (const Poco::Exception&)
                {
                    ready = 0;
                }
            }
            if (remaining > 0)
                ready = std::min<std::size_t>(ready, static_cast<std::size_t>(remaining));
            return static_cast<std::streamsize>(ready);
        }

    private:
        // Refills the raw buffer with at most `limit` bytes; false at the end of the connection.
        bool Refill(std::size_t limit)
        {
            int n = socket.receiveBytes(raw.data(), static_cast<int>(std::min(limit, raw.size())));
            rawPos = 0;
            rawEnd = n > 0 ? static_cast<std::size_t>(n) : 0;
            return n > 0;
        }

        int_type Hand(std::size_t n)
        {
            char* begin = raw.data() + rawPos;
            setg(begin, begin, begin + n);
            rawPos += n;
            return traits_type::to_int_type(*gptr());
        }

        int_type NextPlainData()
        {
            if (remaining == 0)
                return traits_type::eof();
            if (rawPos == rawEnd)
            {
                std::size_t limit = raw.size();
                // Never read past the body: on a kept-alive connection the next bytes are not ours.
                if (remaining > 0)
                    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(remaining));
                if (!Refill(limit))
                    return traits_type::eof();
            }
            std::size_t n = rawEnd - rawPos;
            if (remaining > 0)
            {
                n = std::min<std::size_t>(n, static_cast<std::size_t>(remaining));
                remaining -= static_cast<int64_t>(n);
            }
            return Hand(n);
        }

        // One line of the chunk framing, without its line end. `endAllowed`: the end of the
        // connection gives nullopt instead of counting as a cut.
        std::optional<std::string> ReadLine(bool endAllowed)
        {
            std::string line;
            for (;;)
            {
                if (rawPos == rawEnd && !Refill(raw.size()))
                {
                    if (endAllowed)
                        return std::nullopt;
                    throw Poco::Net::MessageException("chunked body cut short");
                }
                char c = raw[rawPos++];
                if (c == '\n')
                    break;
                if (line.size() >= MaxLineLength)
                    throw Poco::Net::MessageException("chunk header too long");
                line += c;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }

        int_type NextChunkData()
        {
            while (chunkLeft == 0)
            {
                if (finished)
                    return traits_type::eof();
                if (afterChunk)
                {
                    ReadLine(false);
                    afterChunk = false;
                }
                std::string line = *ReadLine(false);
                std::string digits = line.substr(0, line.find_first_of("; \t"));
                Poco::UInt64 size = 0;
                if (digits.empty() || digits.size() > 15 || !Poco::NumberParser::tryParseHex64(digits, size))
                    throw Poco::Net::MessageException("bad chunk size line: " + line.substr(0, 64));
                if (size == 0)
                {
                    // The last chunk: the trailer fields end with an empty line. A connection
                    // that closes here has delivered the whole body.
                    for (auto trailer = ReadLine(true); trailer && !trailer->empty();
                         trailer = ReadLine(true))
                    {
                    }
                    finished = true;
                    return traits_type::eof();
                }
                chunkLeft = static_cast<std::size_t>(size);
            }
            if (rawPos == rawEnd && !Refill(raw.size()))
                throw Poco::Net::MessageException("chunked body cut short");
            std::size_t n = std::min(rawEnd - rawPos, chunkLeft);
            chunkLeft -= n;
            afterChunk = chunkLeft == 0;
            return Hand(n);
        }

        static constexpr std::size_t BlockSize = 256 * 1024;
        static constexpr std::size_t MaxLineLength = 4096;
        Poco::Net::StreamSocket& socket;
        int64_t remaining;
        const bool chunked;
        std::vector<char> raw;
        std::size_t rawPos = 0;
        std::size_t rawEnd = 0;
        std::size_t chunkLeft = 0;
        bool afterChunk = false;
        bool finished = false;
    };

    Buffer body;
};

namespace
{

// Runs `expire` on a thread of its own unless it is stopped before `limit` has passed.
class Deadline
{
public:
    Deadline(std::chrono::milliseconds limit, std::function<void()> expire)
        : worker(
              [this, limit, expire = std::move(expire)]
              {
                  std::unique_lock lock(mutex);
                  if (!wake.wait_for(lock, limit, [this] { return done; }))
                  {
                      expired = true;
                      expire();
                  }
              })
    {
    }
    ~Deadline() { Stop(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Ends the watch; true when the limit had passed first.
    bool Stop()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        wake.notify_one();
        if (worker.joinable())
            worker.join();
        return expired;
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool expired = false;
    std::thread worker;
};

} // namespace

HttpTransfer::HttpTransfer() : session(std::make_unique<Poco::Net::HTTPClientSession>("", 0))
{
    const Poco::Timespan placeholderTimeout(10, 0);
    session->setTimeout(placeholderTimeout, placeholderTimeout, placeholderTimeout);
}

HttpTransfer::~HttpTransfer()
{
    ForgetSocket();
}

void HttpTransfer::SetDefaultTimeout(std::chrono::milliseconds timeout)
{
    defaultTimeoutMs.store(timeout.count());
}

std::chrono::milliseconds HttpTransfer::DefaultTimeout()
{
    return std::chrono::milliseconds(defaultTimeoutMs.load());
}

std::chrono::milliseconds HttpTransfer::ReplyDeadline()
{
    return 2 * DefaultTimeout();
}

void HttpTransfer::Cancel()
{
    std::lock_guard lock(cancelMutex);
    cancelled.store(true);
    if (watchedSocket >= 0)
    {
        // Reading only: a shut write side would make the TLS layer's goodbye raise SIGPIPE.
        ::shutdown(watchedSocket, SHUT_RD);
        shutByCancel = true;
    }
}

void HttpTransfer::ClearCancel()
{
    cancelled.store(false);
}

void HttpTransfer::WatchSocket()
{
    std::lock_guard lock(cancelMutex);
    if (cancelled.load())
        throw Poco::Exception("transfer stopped");
    if (watchedSocket < 0 && session->connected())
        watchedSocket = ::fcntl(session->socket().impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
}

void HttpTransfer::ForgetSocket()
{
    std::lock_guard lock(cancelMutex);
    if (watchedSocket >= 0)
        ::close(watchedSocket);
    watchedSocket = -1;
}

void HttpTransfer::SetResumeOffset(int64_t offset)
{
    resumeOffset.store(offset);
}

std::string HttpTransfer::GetExtension() const
{
    std::lock_guard lock(extensionMutex);
    return extension;
}

void HttpTransfer::SetExtension(const std::string& value)
{
    std::lock_guard lock(extensionMutex);
    extension = value;
}

void HttpTransfer::CloseSocket()
{
    ForgetSocket();
    try
    {
        session->reset();
    }
    catch (...)
    {
        // Closing a socket that is already broken may complain; it is closed either way.
    }
}

void HttpTransfer::SetProgress()
{
    // A reply announcing nothing ("Content-Length: 0" on a fresh request) must not give NaN.
    int64_t total = contentLength.load() + resumeOffset.load();
    progress.store(total > 0 ? static_cast<double>(position.load()) / static_cast<double>(total) : 0.0);
}

void HttpTransfer::ResetForRequest()
{
    // The previous body was left unread: its bytes would be taken for the next response head. A
    // connection that a Cancel shut cannot carry another request either.
    bool shut = false;
    {
        std::lock_guard lock(cancelMutex);
        shut = shutByCancel;
        shutByCancel = false;
    }
    if (responseStream || shut)
    {
        responseStream = nullptr;
        CloseSocket();
    }
    ForgetSocket();
    bodyStream.reset();
    contentRange = ContentRange();
    chunkedBody = false;
    bytesRead.store(0);
    progress.store(0.0);
    state.store(TransferState::Idle);
    status.store(0);
    // Before the first chunk the sink stands at the resume offset, not where the last transfer left it.
    position.store(resumeOffset.load());
}

void HttpTransfer::UseSessionFor(const Poco::URI& uri, bool secure)
{
    const std::string& host = uri.getHost();
    const Poco::UInt16 port = uri.getPort();
    const Poco::Net::HTTPClientSession::ProxyConfig proxy = ProxyConfigFor(host, secure);
    const Poco::Net::HTTPClientSession::ProxyConfig& current = session->getProxyConfig();
    // A session is tied to its proxy as much as to its host: a connection made through one proxy
    // (or none) must not carry a request meant for another route.
    if (session->secure() == secure && session->getHost() == host && session->getPort() == port &&
        current.host == proxy.host && current.port == proxy.port && current.username == proxy.username &&
        current.password == proxy.password && current.authMethod == proxy.authMethod)
        return;
    std::unique_ptr<Poco::Net::HTTPClientSession> fresh;
    // HTTPS through a proxy goes through a CONNECT tunnel; the TLS handshake inside it names the
    // real host (SNI), which is the name the certificate is checked against.
    if (secure)
        fresh = std::make_unique<Poco::Net::HTTPSClientSession>(host, port);
    else
        fresh = std::make_unique<Poco::Net::HTTPClientSession>(host, port);
    fresh->setProxyConfig(proxy);
    Poco::Timespan timeout(DefaultTimeout().count() * 1000);
    fresh->setTimeout(timeout, timeout, timeout);
    session = std::move(fresh);
    sessionsCreated.fetch_add(1);
}

void HttpTransfer::PrepareRequest(Poco::Net::HTTPRequest& request, const Poco::URI& uri,
                                  const Headers& headers, int64_t offset)
{
    const std::string& userInfo = uri.getUserInfo();
    if (!userInfo.empty())
    {
        std::size_t colon = userInfo.find(':');
        std::string user = userInfo.substr(0, colon);
        std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
        CLog::GetInstance()->Log(Category, LogLevel::Debug, "Authenticate with ", user);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
    }

    for (const auto& [name, value] : headers)
        request.set(name, value);

    if (offset > 0)
        request.set("Range", "bytes=" + std::to_string(offset) + "-");
}

bool HttpTransfer::TakeResponseHead(Poco::Net::HTTPResponse& response, const std::string& target,
                                    int64_t offset)
{
    CLog* log = CLog::GetInstance();
    // From here on a Cancel from another thread can end a wait for the head or the body.
    WatchSocket();
    responseStream = &session->receiveResponse(response);
    status.store(static_cast<int>(response.getStatus()));

    if (responseStream->fail())
    {
        responseStream = nullptr;
        ok.store(false);
        CloseSocket();
        state.store(TransferState::ConnectionFailed);
        log->Log(Category, LogLevel::Error, "Connection failed.");
        return false;
    }
    const std::string lengthText = response.get("Content-Length", std::string());
    const int64_t length = ParseContentLength(lengthText, offset);
    chunkedBody = response.getChunkedTransferEncoding();
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_NO_CONTENT &&
        response.getStatus() != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED && response.getStatus() >= 200)
    {
        bodyStream = std::make_unique<BodyStream>(*session, length, chunkedBody);
        responseStream = bodyStream.get();
    }

    if (log->IsEnabled(Category, LogLevel::Debug))
    {
        std::ostringstream head;
        response.write(head);
        log->Log(Category, LogLevel::Debug, "Response Header: ", head.str());
    }

    contentLength.store(length);
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
        contentRange = ParseContentRange(response.get("Content-Range", std::string()));
    if (contentLength.load() == -1)
        log->Log(Category, LogLevel::Warning, "ContentLength not found in response of request ", target);
    return true;
}

void HttpTransfer::JudgeStatus(Poco::Net::HTTPResponse& response, const std::string& target, int64_t offset)
{
    switch (response.getStatus())
    {
    case Poco::Net::HTTPResponse::HTTP_OK:
    case Poco::Net::HTTPResponse::HTTP_CREATED:
    case Poco::Net::HTTPResponse::HTTP_ACCEPTED:
    case Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT:
    // Accepted as content without following Location: a redirect could lead from HTTPS to HTTP.
    case Poco::Net::HTTPResponse::HTTP_FOUND:
        ok.store(true);
        return;
    default:
        break;
    }

    CLog* log = CLog::GetInstance();
    ok.store(false);
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
    {
        // Throws the library's not-found exception when the header is missing.
        const std::string range = response.get("Content-Range");
        std::size_t slash = range.rfind('/');
        Poco::UInt64 total = 0;
        if (slash != std::string::npos &&
            Poco::NumberParser::tryParseUnsigned64(range.substr(slash + 1), total) &&
            total <= static_cast<Poco::UInt64>(std::numeric_limits<int64_t>::max()))
        {
            // The whole file is already here when the server's total equals our offset.
            contentLength.store(static_cast<int64_t>(total) - offset);
            ok.store(contentLength.load() == 0);
        }
        else
        {
            log->Log(Category, LogLevel::Error, "Bad response header: Content-Range: ", range);
            state.store(TransferState::Error);
        }
    }
    if (!ok.load())
    {
        std::ostringstream report;
        response.write(report);
        ReadBody(report, MaxReplySize);
        state.store(TransferState::Error);
        log->Log(Category, LogLevel::Error, "Request ", target, " failed,\n  response:\n", report.str());
    }
}

HttpTransfer& HttpTransfer::Open(const std::string& url, const Headers& headers)
{
    ResetForRequest();
    try
    {
        if (cancelled.load())
            throw Poco::Exception("transfer stopped");
        const int64_t offset = resumeOffset.load();
        const bool secure = boost::istarts_with(url, "https://");
        const std::string fullUrl = secure || boost::istarts_with(url, "http://") ? url : "http://" + url;

        Poco::URI uri(fullUrl);
        SetExtension(LastSegmentExtension(uri));
        UseSessionFor(uri, secure);

        std::string pathAndQuery = uri.getPathAndQuery();
        // A URL with a query but no path still asks for the root resource.
        if (pathAndQuery.empty() || pathAndQuery[0] != '/')
            pathAndQuery.insert(0, "/");
        const std::string target = EncodeRequestTarget(pathAndQuery);
        CLog::GetInstance()->Log(Category, LogLevel::Info, "Request URI: ", target);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        PrepareRequest(request, uri, headers, offset);

        Poco::Net::HTTPResponse response;
        session->sendRequest(request);
        if (!TakeResponseHead(response, target, offset))
            return *this;
        JudgeStatus(response, target, offset);

        if (response.has("Content-Disposition"))
        {
            std::string name = DispositionFileName(response.get("Content-Disposition"));
            std::size_t dot = name.rfind('.');
            if (dot != std::string::npos)
                SetExtension(name.substr(dot));
        }

        if (contentLength.load() != -1)
            SetProgress();
    }
    catch (const std::exception& e)
    {
        std::string text = e.what();
        if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
            text = poco->displayText();
        // The parser quotes what it could not read, which may be a piece of the password.
        if (HasUserInfo(url) && dynamic_cast<const Poco::SyntaxException*>(&e))
            text = "the URL cannot be read";
        CLog::GetInstance()->Log(Category, LogLevel::Error, "Error connecting to ", WithoutUserInfo(url),
                                 ": ", text);
        responseStream = nullptr;
        ok.store(false);
        CloseSocket();
        state.store(TransferState::ConnectionFailed);
    }
    return *this;
}

int64_t HttpTransfer::ReadChunk(std::ostream& sink)
{
    if (!responseStream)
        return 0;
    // Take what has arrived, up to a whole chunk; only when nothing has, wait for the next byte.
    // Bytes a read delivered are never held back for more to come, so progress moves with a
    // server that trickles, and a read that fails (timeout, reset) loses nothing it had.
    const auto size = static_cast<std::streamsize>(buffer.size());
    std::streamsize got = 0;
    while (got < size)
    {
        std::streamsize buffered = responseStream->readsome(buffer.data() + got, size - got);
        if (buffered > 0)
        {
            got += buffered;
            continue;
        }
        if (got > 0 || !responseStream->good())
            break;
        responseStream->read(buffer.data(), 1);
        got = responseStream->gcount();
        if (!responseStream->good())
            break;
    }
    auto n = static_cast<int64_t>(got);
    if (n > 0)
    {
        sink.write(buffer.data(), static_cast<std::streamsize>(n));
        position.store(sink.fail() ? -1 : static_cast<int64_t>(sink.tellp()));
        if (contentLength.load() != -1)
            SetProgress();
        bytesRead.fetch_add(n);
    }
    // The library reports a connection closed before the announced length as a plain end of
    // stream; it is a failure of the body, not its end.
    int64_t length = contentLength.load();
    if (responseStream->eof() && length != -1 && bytesRead.load() < length)
        responseStream->setstate(std::ios::badbit);
    // A connection shut by Cancel ends like any other: without a length that would pass for the
    // end of the body.
    if (!responseStream->good() && cancelled.load())
        responseStream->setstate(std::ios::badbit);
    if (responseStream->bad())
        CloseSocket();
    return n;
}

bool HttpTransfer::CheckBodyEnd()
{
    if (!responseStream)
        return true;
    int64_t length = contentLength.load();
    bool atEnd = responseStream->eof() && !responseStream->bad();
    if (atEnd || (length != -1 && bytesRead.load() >= length))
    {
        state.store(TransferState::Finished);
        responseStream = nullptr;
        return true;
    }
    if (!responseStream->good())
    {
        responseStream = nullptr;
        CloseSocket();
        // A chunked body that fails has not reached its last chunk: it was cut short.
        bool pastEnd = length == -1 ? !chunkedBody : position.load() >= resumeOffset.load() + length;
        state.store(pastEnd && !cancelled.load() ? TransferState::Error : TransferState::Interrupted);
        return true;
    }
    return false;
}

// The body loop. Past `limit` body bytes the rest is not read: the connection is closed and the
// transfer ends in Error.
void HttpTransfer::ReadBody(std::ostream& sink, int64_t limit)
{
    while (!CheckBodyEnd())
    {
        ReadChunk(sink);
        if (bytesRead.load() > limit)
        {
            responseStream = nullptr;
            CloseSocket();
            state.store(TransferState::Error);
            return;
        }
    }
}

bool HttpTransfer::GetJson(const std::string& url, boost::property_tree::ptree& tree, const Headers& headers)
{
    CLog* log = CLog::GetInstance();
    ClearCancel();
    // Per-read timeouts do not bound a reply that comes a byte at a time: the whole reply has a
    // deadline, after which the connection is shut from the deadline's thread.
    std::optional<Deadline> deadline;
    // True when the deadline passed before the reply was whole.
    auto overdue = [&]
    {
        if (!deadline || !deadline->Stop())
            return false;
        ClearCancel();
        if (state.load() == TransferState::Finished)
            return false;
        log->Log(Category, LogLevel::Error, "Failed to get resources: no complete reply within ",
                 ReplyDeadline().count(), " ms.");
        return true;
    };
    try
    {
        deadline.emplace(ReplyDeadline(), [this] { Cancel(); });
        std::ostringstream text;
        Open(url, headers);
        if (!ok.load())
        {
            overdue();
            return false;
        }

        // An oversized reply is refused before it fills memory.
        if (contentLength.load() > MaxReplySize)
        {
            responseStream = nullptr;
            CloseSocket();
            state.store(TransferState::Error);
            log->Log(Category, LogLevel::Error, "Invalid json format Response: reply of ",
                     contentLength.load(), " bytes exceeds ", MaxReplySize);
            return false;
        }
        ReadBody(text, MaxReplySize);
        if (bytesRead.load() > MaxReplySize)
        {
            log->Log(Category, LogLevel::Error, "Invalid json format Response: reply exceeds ", MaxReplySize,
                     " bytes");
            return false;
        }

        if (overdue())
            return false;
        TransferState end = state.load();
        if (end == TransferState::Interrupted)
        {
            log->Log(Category, LogLevel::Error, "Failed to get resources, connection interrupted.");
            return false;
        }
        if (end != TransferState::Finished)
        {
            log->Log(Category, LogLevel::Error, "Failed to get resources. Unknown error.");
            return false;
        }
        return ParseJson(text.str(), tree);
    }
    catch (const std::exception&)
    {
        overdue();
        log->Log(Category, LogLevel::Error, "Failed to get resources. Unknown error.");
        return false;
    }
}

bool HttpTransfer::ParseJson(const std::string& text, boost::property_tree::ptree& tree)
{
    CLog* log = CLog::GetInstance();
    try
    {
        if (!JsonNestingWithinBound(text))
        {
            log->Log(Category, LogLevel::Error, "Invalid json format Response: nesting deeper than ",
                     kMaxJsonDepth, " levels");
            LogReceived(text);
            return false;
        }
        std::istringstream in(text);
        boost::property_tree::ptree fresh;
        boost::property_tree::read_json(in, fresh);
        tree.swap(fresh);
        return true;
    }
    catch (const boost::property_tree::json_parser_error& e)
    {
        log->Log(Category, LogLevel::Error, "Invalid json format Response: ", e.what());
        LogReceived(text);
    }
    catch (...)
    {
        log->Log(Category, LogLevel::Error, "Fatal error reading json response.");
        LogReceived(text);
    }
    return false;
}

} // namespace Velmora::UpdateManager
