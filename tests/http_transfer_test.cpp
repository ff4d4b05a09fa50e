// labels: network threads
#include "updatemanager/src/HttpTransfer.h"

#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/ResourceServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>

using Velmora::UpdateManager::HttpTransfer;
using Velmora::UpdateManager::TransferState;

namespace
{

// Percent-encodes a query value for the resources server.
std::string Q(const std::string& value)
{
    std::string encoded;
    Poco::URI::encode(value, "&=+;#", encoded);
    return encoded;
}

std::string Base64(const std::string& text)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << text;
    encoder.close();
    return out.str();
}

// The body loop as the downloader runs it.
void Drain(HttpTransfer& transfer, std::ostream& sink)
{
    while (!transfer.CheckBodyEnd())
        transfer.ReadChunk(sink);
}

class HttpTransferTest : public ::testing::Test
{
protected:
    void SetUp() override { log.Start("web debug\n"); }
    void TearDown() override
    {
        log.Stop();
        HttpTransfer::SetDefaultTimeout(std::chrono::seconds(30));
    }

    ResourceServer::Request LastRequest() const
    {
        auto requests = server.Requests();
        if (requests.empty())
            throw std::runtime_error("the server received no request");
        return requests.back();
    }

    TempDir dir;
    LogCapture log;
    ResourceServer server;
    HttpTransfer transfer;
};

TEST_F(HttpTransferTest, RequestTargetIsTheUrlsPathAndQueryEncodedOnce)
{
    server.WriteFile("a.txt", "abc");
    const std::string hostPort = server.BaseUrl().substr(std::string("http://").size());
    struct Case
    {
        std::string url;
        std::string target;
    };
    const Case cases[] = {
        {server.BaseUrl() + "/files/a.txt", "/files/a.txt"},
        {server.BaseUrl(), "/"},
        {server.BaseUrl() + "?x=1", "/?x=1"},
        {server.BaseUrl() + "/api/resources/soft/A;B/mac/latest?architecture=intel",
         "/api/resources/soft/A%3BB/mac/latest?architecture=intel"},
        {server.BaseUrl() + "/files/a b.txt", "/files/a%20b.txt"},
        {server.BaseUrl() + "/files/a%20b.txt", "/files/a%20b.txt"},
        {server.BaseUrl() + "/files/a.txt?q=a%26b&r=x,y", "/files/a.txt?q=a%26b&r=x%2Cy"},
        {hostPort + "/files/a.txt", "/files/a.txt"},
        {"HTTP://" + hostPort + "/files/a.txt", "/files/a.txt"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        log.Clear();
        transfer.Open(c.url);
        auto request = LastRequest();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.version, "HTTP/1.1");
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(log.Find("info", "Request URI: " + c.target + "\n").size(), 1u);
        std::ostringstream body;
        Drain(transfer, body);
    }
}

TEST_F(HttpTransferTest, ExtraHeadersAndUrlCredentialsAreSentAndThePasswordNeverLogged)
{
    server.WriteDescription("soft", "X1", "mac", R"({"resources":[{"product_sku":"X1"}]})");
    const std::string hostPort = server.BaseUrl().substr(std::string("http://").size());
    boost::property_tree::ptree tree;

    ASSERT_TRUE(transfer.GetJson("http://jane:s3cret:x@" + hostPort + "/api/resources/soft/X1/mac/latest",
                                 tree, {{"X-Affinity", "beta"}, {"Accept", "application/json"}}));
    EXPECT_EQ(tree.get_child("resources").front().second.get<std::string>("product_sku"), "X1");
    auto request = LastRequest();
    EXPECT_EQ(request.Header("X-Affinity"), "beta");
    EXPECT_EQ(request.Header("Accept"), "application/json");
    EXPECT_EQ(request.Header("Authorization"), "Basic " + Base64("jane:s3cret:x"));
    EXPECT_EQ(log.Find("debug", "Authenticate with jane\n").size(), 1u);

    // A user name without ":" is sent with an empty password.
    transfer.GetJson("http://jane@" + hostPort + "/api/resources/soft/X1/mac/latest", tree);
    EXPECT_EQ(LastRequest().Header("Authorization"), "Basic " + Base64("jane:"));

    // Without user-info no credentials go out, and none come from anywhere else.
    transfer.GetJson(server.BaseUrl() + "/api/resources/soft/X1/mac/latest", tree);
    EXPECT_FALSE(LastRequest().Has("Authorization"));

    // The failure line names the URL without its user-info.
    const std::string port = std::to_string(ResourceServer::RefusedPort());
    EXPECT_FALSE(transfer.GetJson("http://jane:s3cret@127.0.0.1:" + port + "/x.json", tree));
    EXPECT_EQ(log.Find("error", "Error connecting to http://127.0.0.1:" + port + "/x.json: ").size(), 1u);
    EXPECT_FALSE(transfer.GetJson("jane:s3cret@127.0.0.1:" + port + "/x.json?next=http://a:b@c", tree));
    EXPECT_EQ(
        log.Find("error", "Error connecting to 127.0.0.1:" + port + "/x.json?next=http://a:b@c: ").size(),
        1u);

    // A password typed with '/', '?' or '#' in it cannot be read as a URL; the line says so
    // without quoting any of it.
    for (const std::string password : {"s3c/ret", "s3c?ret", "s3c#ret"})
    {
        SCOPED_TRACE(password);
        log.Clear();
        EXPECT_FALSE(transfer.GetJson("http://jane:" + password + "@" + hostPort + "/x.json", tree));
        EXPECT_EQ(log.Find("error", "Error connecting to http://" + hostPort + "/x.json: ").size(), 1u);
    }

    for (const auto& line : log.Lines())
        EXPECT_EQ(line.find("s3c"), std::string::npos) << line;
}

TEST_F(HttpTransferTest, ResumeAsksForAnOpenRangeAndExpectsOffsetPlusLength)
{
    const std::string content = ResourceServer::GeneratedBytes(600);
    const std::string url = server.WriteFile("setup.dmg", content);

    // A whole first transfer leaves the position at its end.
    std::ostringstream whole;
    transfer.Open(url);
    EXPECT_FALSE(LastRequest().Has("Range"));
    Drain(transfer, whole);
    EXPECT_EQ(whole.str(), content);
    EXPECT_EQ(transfer.GetPosition(), 600);

    // The sink is a file already holding the first 100 bytes, written on from there.
    std::string path = dir.Write("partial", content.substr(0, 100));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    transfer.SetResumeOffset(100);
    transfer.Open(url);
    EXPECT_EQ(LastRequest().Header("Range"), "bytes=100-");
    EXPECT_TRUE(transfer.IsOk());
    EXPECT_EQ(transfer.GetContentLength(), 500);
    EXPECT_EQ(transfer.GetExpectedSize(), 600);
    // Before the first chunk the progress reflects what is already on disk.
    EXPECT_DOUBLE_EQ(transfer.GetProgress(), 100.0 / 600.0);
    Drain(transfer, file);
    file.close();
    EXPECT_EQ(transfer.GetState(), TransferState::Finished);
    EXPECT_EQ(transfer.GetPosition(), 600);
    EXPECT_DOUBLE_EQ(transfer.GetProgress(), 1.0);
    EXPECT_EQ(ReadFile(path), content);

    transfer.SetResumeOffset(512);
    transfer.Open(url);
    EXPECT_EQ(LastRequest().Header("Range"), "bytes=512-");
}

TEST_F(HttpTransferTest, RangeNotSatisfiableIsSuccessOnlyWhenTheFileIsComplete)
{
    const std::string url = server.WriteFile("setup.dmg", std::string(1000, 'x'));
    struct Case
    {
        const char* name;
        std::string query;
        int64_t offset;
        bool ok;
        TransferState state;
        int64_t contentLength;
        std::string errorLine;
    };
    const Case cases[] = {
        {"total equals the offset", "", 1000, true, TransferState::Idle, 0, ""},
        {"total beyond the offset", "?status=416&total=1500", 1000, false, TransferState::Error, 500,
         "Request /files/setup.dmg?status=416&total=1500 failed,\n  response:\nHTTP/1.1 416"},
        {"unreadable total", "?status=416&header=" + Q("Content-Range: bytes */abc"), 1000, false,
         TransferState::Error, 1000, "Bad response header: Content-Range: bytes */abc\n"},
        {"no Content-Range", "?status=416", 1000, false, TransferState::ConnectionFailed, 1000,
         "Error connecting to "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.Clear();
        transfer.SetResumeOffset(c.offset);
        transfer.Open(url + c.query);
        EXPECT_EQ(transfer.IsOk(), c.ok);
        EXPECT_EQ(transfer.GetState(), c.state);
        if (c.state != TransferState::ConnectionFailed)
        {
            EXPECT_EQ(transfer.GetContentLength(), c.contentLength);
        }
        if (c.errorLine.empty())
        {
            EXPECT_TRUE(log.Find("error", "").empty());
        }
        else
        {
            EXPECT_EQ(log.Find("error", c.errorLine).size(), 1u);
        }
        if (c.ok)
        {
            EXPECT_EQ(transfer.GetExpectedSize(), 1000);
            std::ostringstream sink;
            Drain(transfer, sink);
            EXPECT_EQ(transfer.GetState(), TransferState::Finished);
        }
    }
}

TEST_F(HttpTransferTest, RejectedStatusLogsTheWholeResponse)
{
    transfer.Open(server.BaseUrl() + "/files/missing.dmg?status=404&body=" + Q("no such file"));
    EXPECT_FALSE(transfer.IsOk());
    EXPECT_EQ(transfer.GetState(), TransferState::Error);
    auto lines = log.Find(
        "error", "Request /files/missing.dmg?status=404&body=no%20such%20file failed,\n  response:\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
    EXPECT_NE(lines[0].find("Content-Length: 12\r\n"), std::string::npos);
    EXPECT_NE(lines[0].find("\r\n\r\nno such file\n"), std::string::npos);
    EXPECT_EQ(transfer.GetBytesRead(), 12);

    // A huge error page is not held whole: the report stops at the bound.
    log.Clear();
    transfer.Open(server.BaseUrl() + "/files/missing.dmg?status=500&size=40000000");
    EXPECT_EQ(transfer.GetState(), TransferState::Error);
    EXPECT_LE(transfer.GetBytesRead(), HttpTransfer::MaxReplySize + 8192);
    ASSERT_EQ(log.Find("error", "Request /files/missing.dmg?status=500").size(), 1u);

    // The session is usable again afterwards.
    server.WriteFile("a.txt", "abc");
    std::ostringstream body;
    Drain(transfer.Open(server.BaseUrl() + "/files/a.txt"), body);
    EXPECT_EQ(body.str(), "abc");
}

TEST_F(HttpTransferTest, AcceptedStatusesIncludeAnUnfollowedRedirect)
{
    server.WriteFile("a.txt", "abc");
    for (const std::string& query : std::vector<std::string>{
             "", "?status=201", "?status=202", "?redirect=" + Q("http://127.0.0.1:1/elsewhere")})
    {
        SCOPED_TRACE(query);
        std::ostringstream body;
        transfer.Open(server.BaseUrl() + "/files/a.txt" + query);
        EXPECT_TRUE(transfer.IsOk());
        EXPECT_EQ(transfer.GetStatus(), query.empty()     ? 200
                                        : query[1] == 'r' ? 302
                                                          : std::stoi(query.substr(8)));
        Drain(transfer, body);
        EXPECT_EQ(body.str(), "abc");
        EXPECT_EQ(transfer.GetState(), TransferState::Finished);
    }
    EXPECT_EQ(server.Requests().size(), 4u);
}

TEST_F(HttpTransferTest, BodyWithoutLengthOrChunkedEndsAtEndOfStream)
{
    const std::string content = ResourceServer::GeneratedBytes(50000);
    const std::string url = server.WriteFile("blob.zip", content);
    for (const std::string query : {"?nolength=1", "?chunked=1"})
    {
        SCOPED_TRACE(query);
        log.Clear();
        std::ostringstream body;
        transfer.Open(url + query);
        EXPECT_TRUE(transfer.IsOk());
        EXPECT_EQ(transfer.GetContentLength(), -1);
        EXPECT_EQ(
            log.Find("warning", "ContentLength not found in response of request /files/blob.zip" + query)
                .size(),
            1u);
        Drain(transfer, body);
        EXPECT_EQ(body.str(), content);
        EXPECT_EQ(transfer.GetState(), TransferState::Finished);
        EXPECT_EQ(transfer.GetProgress(), 0.0);
        EXPECT_EQ(transfer.GetExpectedSize(), -1);
    }
}

TEST_F(HttpTransferTest, EmptyBodyGivesZeroProgressNotNaN)
{
    const std::string url = server.WriteFile("empty.zip", "");
    std::ostringstream body;
    transfer.Open(url);
    EXPECT_TRUE(transfer.IsOk());
    EXPECT_EQ(transfer.GetContentLength(), 0);
    EXPECT_FALSE(std::isnan(transfer.GetProgress()));
    EXPECT_EQ(transfer.GetProgress(), 0.0);
    Drain(transfer, body);
    EXPECT_EQ(transfer.GetState(), TransferState::Finished);
    EXPECT_EQ(transfer.GetProgress(), 0.0);
}

TEST_F(HttpTransferTest, ExtensionComesFromThePathOrAFileNameWithADot)
{
    server.WriteFile("setup.dmg", "x");
    server.WriteFile("noext", "x");
    struct Case
    {
        std::string url;
        std::string extension;
    };
    const std::string base = server.BaseUrl() + "/files/";
    const Case cases[] = {
        {base + "setup.dmg", ".dmg"},
        {base + "noext", ""},
        {base + "setup.dmg?disposition=setup.zip", ".zip"},
        {base + "noext?disposition=archive.tar.gz", ".gz"},
        {base + "setup.dmg?disposition=README", ".dmg"},
        {base + "setup.dmg?header=" + Q("Content-Disposition: attachment; filename=\"quoted.pkg\""), ".pkg"},
        {base + "setup.dmg?header=" + Q("Content-Disposition: attachment;filename=a.zip; filename=b.pkg"),
         ".zip"},
        {base + "setup.dmg?header=" + Q("Content-Disposition: attachment; filename*=UTF-8''other.zip"),
         ".dmg"},
        {base + "setup.dmg?header=" + Q("Content-Disposition: attachment; FILENAME=other.zip"), ".dmg"},
        {server.BaseUrl(), ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        std::ostringstream body;
        transfer.Open(c.url);
        EXPECT_EQ(transfer.GetExtension(), c.extension);
        Drain(transfer, body);
    }
}

TEST_F(HttpTransferTest, BodyCutShortIsInterruptedAndAfterTheEndIsError)
{
    const std::string content = ResourceServer::GeneratedBytes(100000);
    const std::string url = server.WriteFile("setup.dmg", content);
    struct Case
    {
        std::string query;
        std::size_t received;
        TransferState state;
    };
    const Case cases[] = {
        {"?cut=20000", 20000, TransferState::Interrupted},
        // A chunked body has its own end, the last chunk: without it the body is cut short too,
        // whether the cut falls inside a chunk, between two or before the first.
        {"?chunked=1&cut=20000", 20000, TransferState::Interrupted},
        {"?chunked=1&cut=8192", 8192, TransferState::Interrupted},
        {"?chunked=1&cut=0", 0, TransferState::Interrupted},
        {"?chunked=1", 100000, TransferState::Finished},
        // Without an announced length a cut cannot be told from the end: the body simply ends.
        {"?cut=20000&nolength=1", 20000, TransferState::Finished},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.query);
        std::ostringstream body;
        transfer.Open(url + c.query);
        EXPECT_TRUE(transfer.IsOk());
        Drain(transfer, body);
        EXPECT_EQ(transfer.GetState(), c.state);
        EXPECT_EQ(body.str(), content.substr(0, c.received));
    }

    boost::property_tree::ptree tree;
    server.WriteDescription("soft", "X1", "", R"({"resources":[]})");
    for (const std::string query : {"?cut=5", "?chunked=1&cut=5"})
    {
        SCOPED_TRACE(query);
        log.Clear();
        EXPECT_FALSE(transfer.GetJson(server.BaseUrl() + "/api/resources/soft/X1/latest" + query, tree));
        EXPECT_EQ(transfer.GetState(), TransferState::Interrupted);
        EXPECT_EQ(log.Find("error", "Failed to get resources, connection interrupted.\n").size(), 1u);
    }
}

// A reply whose Content-Length cannot be a body length is malformed, like an unreachable server:
// taken as it is, a negative length skipped the body and an empty file could pass as complete.
TEST_F(HttpTransferTest, MalformedContentLengthIsAFailedConnection)
{
    const std::string url = server.WriteFile("setup.dmg", ResourceServer::GeneratedBytes(5000));
    struct Case
    {
        std::string length;
        int64_t offset;
    };
    const Case cases[] = {
        {"-5", 0},
        {"-1", 0},
        {"abc", 0},
        {"12abc", 0},
        // Offset plus length beyond the largest file size.
        {"9223372036854775807", 1000},
        {"9223372036854774808", 1000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        log.Clear();
        transfer.SetResumeOffset(c.offset);
        transfer.Open(url + "?length=" + c.length);
        EXPECT_FALSE(transfer.IsOk());
        EXPECT_EQ(transfer.GetState(), TransferState::ConnectionFailed);
        EXPECT_EQ(log.Find("error", "Error connecting to " + url + "?length=" + c.length + ": ").size(), 1u);
        std::ostringstream body;
        EXPECT_EQ(transfer.ReadChunk(body), 0);
    }

    // The largest length that still fits with the offset is taken as it is.
    transfer.SetResumeOffset(1000);
    transfer.Open(url + "?length=9223372036854774807");
    EXPECT_TRUE(transfer.IsOk());
    EXPECT_EQ(transfer.GetExpectedSize(), std::numeric_limits<int64_t>::max());
}

// A server that sends a byte now and then, never pausing long enough for a read to time out.
TEST_F(HttpTransferTest, TrickledBodyIsHandedOverAsItArrives)
{
    const std::string url = server.BaseUrl() + "/files/setup.dmg?size=12&trickle=100";
    std::ostringstream body;
    transfer.Open(url);
    ASSERT_TRUE(transfer.IsOk());
    const int64_t first = transfer.ReadChunk(body);
    EXPECT_GE(first, 1);
    EXPECT_LT(first, 12);
    EXPECT_GT(transfer.GetProgress(), 0.0);
    EXPECT_LT(transfer.GetProgress(), 1.0);
    Drain(transfer, body);
    EXPECT_EQ(transfer.GetState(), TransferState::Finished);
    EXPECT_EQ(body.str(), ResourceServer::GeneratedBytes(12));

    // GetJson bounds the whole reply, not each read: one byte every 100 ms never trips the
    // one-second read timeout, but 200 bytes do not arrive within the two-second deadline.
    HttpTransfer::SetDefaultTimeout(std::chrono::seconds(1));
    HttpTransfer fresh;
    boost::property_tree::ptree tree;
    for (const std::string query :
         {"?size=200&gen=json&trickle=100", "?size=200&gen=json&trickle=100&chunked=1"})
    {
        SCOPED_TRACE(query);
        log.Clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(fresh.GetJson(server.BaseUrl() + "/files/x.json" + query, tree));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(log.Find("error", "Failed to get resources: no complete reply within 2000 ms.\n").size(),
                  1u);
    }
    // The same object fetches again afterwards.
    EXPECT_TRUE(fresh.GetJson(server.BaseUrl() + "/files/x.json?size=200&gen=json", tree));
}

// Cancel is how an owner stops a transfer that waits in a read: from its own thread, at once.
TEST_F(HttpTransferTest, CancelFromAnotherThreadEndsAWaitingTransfer)
{
    struct Case
    {
        std::string name;
        std::string query;
        bool headArrives;
        TransferState state;
    };
    const Case cases[] = {
        {"body with a length", "?size=10&trickle=20000", true, TransferState::Interrupted},
        {"body without a length", "?size=10&trickle=20000&nolength=1", true, TransferState::Interrupted},
        {"chunked body", "?size=10&trickle=20000&chunked=1", true, TransferState::Interrupted},
        {"no head yet", "?stall=60", false, TransferState::ConnectionFailed},
    };
    server.WriteFile("a.txt", "abc");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpTransfer transfer;
        const std::size_t requests = server.Requests().size();
        std::ostringstream body;
        auto run = std::async(std::launch::async,
                              [&]
                              {
                                  transfer.Open(server.BaseUrl() + "/files/setup.dmg" + c.query);
                                  Drain(transfer, body);
                              });
        // Wait until the transfer waits for the server: the head has come, or the request has gone.
        EXPECT_TRUE(WaitUntil(
            [&] { return c.headArrives ? transfer.GetStatus() != 0 : server.Requests().size() > requests; },
            std::chrono::seconds(20)));
        transfer.Cancel();
        ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(transfer.GetState(), c.state);
        EXPECT_LT(body.str().size(), 10u);

        // Until ClearCancel nothing is fetched; then the same object works as before.
        transfer.Open(server.BaseUrl() + "/files/a.txt");
        EXPECT_EQ(transfer.GetState(), TransferState::ConnectionFailed);
        transfer.ClearCancel();
        std::ostringstream small;
        Drain(transfer.Open(server.BaseUrl() + "/files/a.txt"), small);
        EXPECT_EQ(small.str(), "abc");
        EXPECT_EQ(transfer.GetState(), TransferState::Finished);
    }
}

TEST_F(HttpTransferTest, FailingSinkShowsAsPositionMinusOneAndReadingGoesOn)
{
    const std::string url = server.WriteFile("setup.dmg", ResourceServer::GeneratedBytes(30000));
    std::ofstream closed;
    transfer.Open(url);
    Drain(transfer, closed);
    EXPECT_EQ(transfer.GetPosition(), -1);
    EXPECT_EQ(transfer.GetBytesRead(), 30000);
    EXPECT_EQ(transfer.GetState(), TransferState::Finished);
}

TEST_F(HttpTransferTest, RefusedConnectionIsConnectionFailed)
{
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ResourceServer::RefusedPort()) + "/files/setup.dmg";
    transfer.Open(url);
    EXPECT_FALSE(transfer.IsOk());
    EXPECT_EQ(transfer.GetState(), TransferState::ConnectionFailed);
    EXPECT_EQ(transfer.GetStatus(), 0);
    EXPECT_EQ(log.Find("error", "Error connecting to " + url + ": ").size(), 1u);
    std::ostringstream body;
    EXPECT_EQ(transfer.ReadChunk(body), 0);
}

TEST_F(HttpTransferTest, SilentServerTimesOut)
{
    HttpTransfer::SetDefaultTimeout(std::chrono::milliseconds(500));
    HttpTransfer fresh; // sessions take the timeout when they are created
    server.WriteFile("setup.dmg", ResourceServer::GeneratedBytes(10000));

    auto start = std::chrono::steady_clock::now();
    fresh.Open(server.BaseUrl() + "/files/setup.dmg?stall=60");
    EXPECT_EQ(fresh.GetState(), TransferState::ConnectionFailed);
    EXPECT_EQ(log.Find("error", "Error connecting to ").size(), 1u);

    // A server that stops in the middle of the body.
    std::ostringstream body;
    fresh.Open(server.BaseUrl() + "/files/setup.dmg?cut=3000&stall=60");
    EXPECT_TRUE(fresh.IsOk());
    Drain(fresh, body);
    EXPECT_EQ(fresh.GetState(), TransferState::Interrupted);
    EXPECT_EQ(body.str().size(), 3000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(HttpTransferTest, GetJsonParsesOrReportsTheReply)
{
    server.WriteDescription("soft", "X1", "mac", R"({"resources":[{"product_sku":"X1","version":"2.1"}]})");
    const std::string url = server.BaseUrl() + "/api/resources/soft/X1/mac/latest";
    boost::property_tree::ptree tree;
    tree.put("stale", "1");

    ASSERT_TRUE(transfer.GetJson(url + "?architecture=intel", tree));
    EXPECT_EQ(LastRequest().target, "/api/resources/soft/X1/mac/latest?architecture=intel");
    EXPECT_FALSE(tree.get_optional<std::string>("stale"));
    EXPECT_EQ(tree.get_child("resources").front().second.get<std::string>("version"), "2.1");
    ASSERT_TRUE(transfer.GetJson(url + "?chunked=1", tree));

    struct Case
    {
        const char* name;
        std::string query;
        std::string errorLine;
    };
    const Case cases[] = {
        {"syntax error", "?body=" + Q(R"({"resources": [)"), "Invalid json format Response: "},
        {"not JSON", "?body=" + Q("<html>busy</html>"), "Invalid json format Response: "},
        {"empty body", "?body=", "Invalid json format Response: "},
        {"oversized", "?size=17000000&gen=json", "Invalid json format Response: "},
        {"oversized without length", "?size=17000000&gen=json&nolength=1", "Invalid json format Response: "},
        {"rejected status", "?status=503", "Request /api/resources/soft/X1/mac/latest?status=503 failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.Clear();
        tree.clear();
        tree.put("kept", "1");
        EXPECT_FALSE(transfer.GetJson(url + c.query, tree));
        EXPECT_EQ(tree.get<std::string>("kept"), "1");
        EXPECT_EQ(log.Find("error", c.errorLine).size(), 1u);
    }

    // Within the bound a large reply is read whole.
    ASSERT_TRUE(transfer.GetJson(url + "?size=8000000&gen=json", tree));
    EXPECT_EQ(tree.get<std::string>("pad").size(),
              8000000u - std::string(R"({"resources":[],"pad":""})").size());
}

TEST(HttpTransferJson, ParserMessageAndReceivedTextAreLoggedAndDeepNestingIsRefused)
{
    LogCapture log;
    log.Start("web debug\n");
    boost::property_tree::ptree tree;

    EXPECT_FALSE(HttpTransfer::ParseJson("{\"a\": }", tree));
    EXPECT_EQ(log.Find("error", "Invalid json format Response: <unspecified file>(1): ").size(), 1u);
    EXPECT_EQ(log.Find("debug", "Received:\n{\"a\": }").size(), 1u);

    log.Clear();
    EXPECT_FALSE(HttpTransfer::ParseJson(std::string(1000000, '['), tree));
    EXPECT_EQ(log.Find("error", "Invalid json format Response: ").size(), 1u);
    std::string deepButFine = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(HttpTransfer::ParseJson(deepButFine, tree));
    // Brackets inside strings do not count.
    EXPECT_TRUE(HttpTransfer::ParseJson("{\"a\":\"" + std::string(10000, '[') + "\"}", tree));
    log.Stop();
}

TEST_F(HttpTransferTest, SessionIsReusedForTheSameSchemeHostAndPort)
{
    server.WriteFile("a.txt", "abc");
    ResourceServer other;
    other.WriteFile("b.txt", "def");
    std::ostringstream sink;

    Drain(transfer.Open(server.BaseUrl() + "/files/a.txt"), sink);
    EXPECT_EQ(transfer.SessionsCreated(), 1);
    Drain(transfer.Open(server.BaseUrl() + "/files/a.txt?again=1"), sink);
    EXPECT_EQ(transfer.SessionsCreated(), 1);
    Drain(transfer.Open(other.BaseUrl() + "/files/b.txt"), sink);
    EXPECT_EQ(transfer.SessionsCreated(), 2);
    Drain(transfer.Open(server.BaseUrl() + "/files/a.txt"), sink);
    EXPECT_EQ(transfer.SessionsCreated(), 3);
    EXPECT_EQ(sink.str(), "abcabcdefabc");
}

TEST_F(HttpTransferTest, UnreadBodyDoesNotSpillIntoTheNextResponse)
{
    const std::string first = ResourceServer::GeneratedBytes(200000);
    server.WriteFile("big.dmg", first);
    server.WriteFile("small.txt", "small");

    std::ostringstream partial;
    transfer.Open(server.BaseUrl() + "/files/big.dmg");
    EXPECT_GT(transfer.ReadChunk(partial), 0);

    std::ostringstream second;
    transfer.Open(server.BaseUrl() + "/files/small.txt");
    EXPECT_TRUE(transfer.IsOk());
    Drain(transfer, second);
    EXPECT_EQ(second.str(), "small");
    EXPECT_EQ(transfer.SessionsCreated(), 1);
}

TEST_F(HttpTransferTest, ProgressFollowsThePositionChunkByChunk)
{
    const std::string url = server.WriteFile("setup.dmg", ResourceServer::GeneratedBytes(20000));
    std::ostringstream sink;
    transfer.Open(url);
    int64_t total = 0;
    while (!transfer.CheckBodyEnd())
    {
        const int64_t n = transfer.ReadChunk(sink);
        EXPECT_GT(n, 0);
        EXPECT_LE(n, 8192);
        total += n;
        EXPECT_EQ(transfer.GetPosition(), total);
        EXPECT_DOUBLE_EQ(transfer.GetProgress(), static_cast<double>(total) / 20000.0);
    }
    EXPECT_EQ(total, 20000);
    EXPECT_EQ(transfer.GetState(), TransferState::Finished);
    EXPECT_DOUBLE_EQ(transfer.GetProgress(), 1.0);
}

TEST(HttpTransferHttps, FetchesOverTlsWithTheProcessContext)
{
    ResourceServer::TrustTestCa();
    ResourceServer server(ResourceServer::Scheme::Https);
    const std::string content = ResourceServer::GeneratedBytes(70000);
    server.WriteFile("setup.dmg", content);
    server.WriteDescription("soft", "X1", "mac", R"({"resources":[]})");
    HttpTransfer transfer;

    boost::property_tree::ptree tree;
    EXPECT_TRUE(transfer.GetJson(server.BaseUrl() + "/api/resources/soft/X1/mac/latest", tree));
    EXPECT_EQ(transfer.SessionsCreated(), 1);

    // The scheme is recognised in capitals; the session is the same.
    std::ostringstream body;
    transfer.SetResumeOffset(1000);
    const std::string upper = "HTTPS" + server.BaseUrl().substr(5) + "/files/setup.dmg";
    transfer.Open(upper);
    EXPECT_TRUE(transfer.IsOk());
    EXPECT_EQ(transfer.GetExpectedSize(), 70000);
    Drain(transfer, body);
    EXPECT_EQ(body.str(), content.substr(1000));
    EXPECT_EQ(transfer.SessionsCreated(), 1);

    // A body cut short over TLS is interrupted too.
    std::ostringstream cut;
    transfer.SetResumeOffset(0);
    transfer.Open(server.BaseUrl() + "/files/setup.dmg?cut=10000");
    Drain(transfer, cut);
    EXPECT_EQ(transfer.GetState(), TransferState::Interrupted);

    // A chunked body cut short over TLS, and a trickle over TLS stopped from another thread.
    std::ostringstream chunked;
    transfer.Open(server.BaseUrl() + "/files/setup.dmg?chunked=1&cut=10000");
    Drain(transfer, chunked);
    EXPECT_EQ(transfer.GetState(), TransferState::Interrupted);
    HttpTransfer trickling;
    std::ostringstream trickled;
    auto run = std::async(std::launch::async,
                          [&]
                          {
                              trickling.Open(server.BaseUrl() + "/files/setup.dmg?size=10&trickle=20000");
                              Drain(trickling, trickled);
                          });
    EXPECT_TRUE(WaitUntil([&] { return trickling.GetStatus() != 0; }, std::chrono::seconds(20)));
    trickling.Cancel();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(trickling.GetState(), TransferState::Interrupted);
    trickling.ClearCancel();
    std::ostringstream again;
    Drain(trickling.Open(server.BaseUrl() + "/files/setup.dmg"), again);
    EXPECT_EQ(again.str(), content);

    // Plain HTTP to the TLS port fails to connect instead of hanging.
    HttpTransfer::SetDefaultTimeout(std::chrono::seconds(5));
    HttpTransfer plain;
    plain.Open("http://127.0.0.1:" + std::to_string(server.Port()) + "/files/setup.dmg");
    EXPECT_FALSE(plain.IsOk());
    HttpTransfer::SetDefaultTimeout(std::chrono::seconds(30));
}

} // namespace
