#include "updatemanager/src/HttpTransfer.h"

#include "basictools/CLog.h"
#include "basictools/LogText.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/NumberParser.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
// Quiets the deprecation note of the placeholders that the JSON reader pulls in.
#ifndef BOOST_BIND_GLOBAL_PLACEHOLDERS
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#endif
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <locale>
#include <sstream>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* Category = "web";

std::atomic<int64_t> defaultTimeoutMs{30000};

// Case-insensitive prefix test, each character upper-cased through the current locale.
bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    std::locale locale;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(text[i], locale) != std::toupper(prefix[i], locale))
            return false;
    return true;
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

// Boost's JSON reader descends once per nesting level; a hostile reply made of nothing but
// brackets would exhaust the stack long before the size bound is reached.
constexpr int MaxJsonDepth = 512;

bool NestingWithinBound(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > MaxJsonDepth)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return true;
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
class BodyStream : public std::istream
{
public:
    // `length`: the announced body length, or -1 when the body ends with the connection.
    BodyStream(Poco::Net::HTTPClientSession& session, int64_t length)
        : std::istream(nullptr), body(session, length)
    {
        rdbuf(&body);
    }

private:
    class Buffer : public std::streambuf
    {
    public:
        Buffer(Poco::Net::HTTPClientSession& session, int64_t length)
            : socket(session.socket()), remaining(length), block(BlockSize)
        {
            // Body bytes that arrived together with the response head.
            session.drainBuffer(early);
        }

    protected:
        int_type underflow() override
        {
            if (gptr() < egptr())
                return traits_type::to_int_type(*gptr());
            if (remaining == 0)
                return traits_type::eof();
            std::size_t want = block.size();
            if (remaining > 0)
                want = std::min<std::size_t>(want, static_cast<std::size_t>(remaining));
            std::size_t got = 0;
            if (earlyUsed < early.size())
            {
                got = std::min(want, early.size() - earlyUsed);
                std::copy_n(early.begin() + earlyUsed, got, block.data());
                earlyUsed += got;
            }
            else
            {
                int n = socket.receiveBytes(block.data(), static_cast<int>(want));
                if (n <= 0)
                    return traits_type::eof();
                got = static_cast<std::size_t>(n);
            }
            if (remaining > 0)
                remaining -= static_cast<int64_t>(got);
            setg(block.data(), block.data(), block.data() + got);
            return traits_type::to_int_type(*gptr());
        }

    private:
        static constexpr std::size_t BlockSize = 256 * 1024;
        Poco::Net::StreamSocket& socket;
        int64_t remaining;
        std::vector<char> block;
        Poco::Buffer<char> early{0};
        std::size_t earlyUsed = 0;
    };

    Buffer body;
};

HttpTransfer::HttpTransfer() : session(std::make_unique<Poco::Net::HTTPClientSession>("", 0))
{
    const Poco::Timespan placeholderTimeout(10, 0);
    session->setTimeout(placeholderTimeout, placeholderTimeout, placeholderTimeout);
}

HttpTransfer::~HttpTransfer() = default;

void HttpTransfer::SetDefaultTimeout(std::chrono::milliseconds timeout)
{
    defaultTimeoutMs.store(timeout.count());
}

std::chrono::milliseconds HttpTransfer::DefaultTimeout()
{
    return std::chrono::milliseconds(defaultTimeoutMs.load());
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

HttpTransfer& HttpTransfer::Open(const std::string& url, const Headers& headers)
{
    CLog* log = CLog::GetInstance();

    // The previous body was left unread: its bytes would be taken for the next response head.
    if (responseStream)
    {
        responseStream = nullptr;
        CloseSocket();
    }
    bodyStream.reset();
    bytesRead.store(0);
    progress.store(0.0);
    state.store(TransferState::Idle);
    status.store(0);
    // Before the first chunk the sink stands at the resume offset, not where the last transfer left it.
    position.store(resumeOffset.load());

    try
    {
        bool secure = StartsWithNoCase(url, "https://");
        std::string fullUrl = url;
        if (!secure && !StartsWithNoCase(url, "http://"))
            fullUrl = "http://" + url;

        Poco::URI uri(fullUrl);
        SetExtension(LastSegmentExtension(uri));

        const std::string& host = uri.getHost();
        Poco::UInt16 port = uri.getPort();
        if (session->secure() != secure || session->getHost() != host || session->getPort() != port)
        {
            std::unique_ptr<Poco::Net::HTTPClientSession> fresh;
            if (secure)
                fresh = std::make_unique<Poco::Net::HTTPSClientSession>(host, port);
            else
                fresh = std::make_unique<Poco::Net::HTTPClientSession>(host, port);
            Poco::Timespan timeout(DefaultTimeout().count() * 1000);
            fresh->setTimeout(timeout, timeout, timeout);
            session = std::move(fresh);
            sessionsCreated.fetch_add(1);
        }

        std::string pathAndQuery = uri.getPathAndQuery();
        // A URL with a query but no path still asks for the root resource.
        if (pathAndQuery.empty() || pathAndQuery[0] != '/')
            pathAndQuery.insert(0, "/");
        std::string target = EncodeRequestTarget(pathAndQuery);
        log->Log(Category, LogLevel::Info, "Request URI: ", target);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                       Poco::Net::HTTPMessage::HTTP_1_1);

        const std::string& userInfo = uri.getUserInfo();
        if (!userInfo.empty())
        {
            std::size_t colon = userInfo.find(':');
            std::string user = userInfo.substr(0, colon);
            std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
            log->Log(Category, LogLevel::Debug, "Authenticate with ", user);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }

        for (const auto& [name, value] : headers)
            request.set(name, value);

        int64_t offset = resumeOffset.load();
        if (offset > 0)
            request.set("Range", "bytes=" + std::to_string(offset) + "-");

        Poco::Net::HTTPResponse response;
        session->sendRequest(request);
        responseStream = &session->receiveResponse(response);
        status.store(static_cast<int>(response.getStatus()));

        if (responseStream->fail())
        {
            responseStream = nullptr;
            ok.store(false);
            CloseSocket();
            state.store(TransferState::ConnectionFailed);
            log->Log(Category, LogLevel::Error, "Connection failed.");
            return *this;
        }
        if (!response.getChunkedTransferEncoding() &&
            response.getStatus() != Poco::Net::HTTPResponse::HTTP_NO_CONTENT &&
            response.getStatus() != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED && response.getStatus() >= 200)
        {
            bodyStream = std::make_unique<BodyStream>(
                *session,
                response.hasContentLength() ? static_cast<int64_t>(response.getContentLength64()) : -1);
            responseStream = bodyStream.get();
        }

        if (log->IsEnabled(Category, LogLevel::Debug))
        {
            std::ostringstream head;
            response.write(head);
            log->Log(Category, LogLevel::Debug, "Response Header: ", head.str());
        }

        const std::string lengthText = response.get("Content-Length", std::string());
        contentLength.store(lengthText.empty() ? -1 : Poco::NumberParser::parse64(lengthText, ','));
        if (contentLength.load() == -1)
            log->Log(Category, LogLevel::Warning, "ContentLength not found in response of request ", target);

        switch (response.getStatus())
        {
        case Poco::Net::HTTPResponse::HTTP_OK:
        case Poco::Net::HTTPResponse::HTTP_CREATED:
        case Poco::Net::HTTPResponse::HTTP_ACCEPTED:
        case Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT:
        // Accepted as content without following Location: a redirect could lead from HTTPS to HTTP.
        case Poco::Net::HTTPResponse::HTTP_FOUND:
            ok.store(true);
            break;
        default:
        {
            ok.store(false);
            if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
            {
                // Throws the library's not-found exception when the header is missing.
                const std::string range = response.get("Content-Range");
                std::size_t slash = range.rfind('/');
                Poco::UInt64 total = 0;
                if (slash != std::string::npos &&
                    Poco::NumberParser::tryParseUnsigned64(range.substr(slash + 1), total))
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
                log->Log(Category, LogLevel::Error, "Request ", target, " failed,\n  response:\n",
                         report.str());
            }
            break;
        }
        }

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
        log->Log(Category, LogLevel::Error, "Error connecting to ", WithoutUserInfo(url), ": ", text);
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
    // Take what the stream already holds, and block for one byte at a time otherwise: a read
    // that fails half-way (timeout, reset) must not lose the bytes it had already delivered.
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
        if (!responseStream->good())
            break;
        responseStream->read(buffer.data() + got, 1);
        got += responseStream->gcount();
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
        bool pastEnd = length == -1 || position.load() >= resumeOffset.load() + length;
        state.store(pastEnd ? TransferState::Error : TransferState::Interrupted);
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
    try
    {
        std::ostringstream text;
        Open(url, headers);
        if (!ok.load())
            return false;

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
        log->Log(Category, LogLevel::Error, "Failed to get resources. Unknown error.");
        return false;
    }
}

bool HttpTransfer::ParseJson(const std::string& text, boost::property_tree::ptree& tree)
{
    CLog* log = CLog::GetInstance();
    try
    {
        if (!NestingWithinBound(text))
        {
            log->Log(Category, LogLevel::Error, "Invalid json format Response: nesting deeper than ",
                     MaxJsonDepth, " levels");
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
