// labels: network
#include "updatemanager/src/EnvironmentProxy.h"
#include "updatemanager/src/HttpTransfer.h"
#include "updatemanager/src/SSLContextInitializer.h"

#include "support/Files.h"
#include "support/ForwardProxy.h"
#include "support/LogCapture.h"
#include "support/ResourceServer.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;

namespace
{

// ---------------------------------------------------------------------------------------------
// Reading the variables

TEST(ProxyUrl, ReadsWhatCurlAccepts)
{
    struct Case
    {
        const char* value;
        const char* host;
        uint16_t port;
        bool credentials;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"http://proxy.example:3128", "proxy.example", 3128, false, "", ""},
        {"proxy.example:3128", "proxy.example", 3128, false, "", ""},
        {"HTTP://proxy.example:8080/ignored/path", "proxy.example", 8080, false, "", ""},
        {"proxy.example", "proxy.example", 1080, false, "", ""},
        {"http://proxy.example:", "proxy.example", 1080, false, "", ""},
        {"http://jane:s%40cret%3A1@proxy.example:3128", "proxy.example", 3128, true, "jane", "s@cret:1"},
        {"http://jane@10.0.0.1:3128", "10.0.0.1", 3128, true, "jane", ""},
        {"jane:pass@word@proxy.example:3128", "proxy.example", 3128, true, "jane", "pass@word"},
        {"http://[::1]:3128", "::1", 3128, false, "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        std::string problem;
        const std::optional<ProxyServer> server = ParseProxyUrl(c.value, problem);
        ASSERT_TRUE(server) << problem;
        EXPECT_EQ(server->host, c.host);
        EXPECT_EQ(server->port, c.port);
        EXPECT_EQ(server->hasCredentials, c.credentials);
        EXPECT_EQ(server->user, c.user);
        EXPECT_EQ(server->password, c.password);
        EXPECT_EQ(server->Display().find("jane"), std::string::npos);
    }
    std::string problem;
    EXPECT_EQ(ParseProxyUrl("http://[::1]:3128", problem)->Display(), "http://[::1]:3128");
}

TEST(ProxyUrl, RefusesWhatCannotBeUsedWithoutQuotingIt)
{
    const std::pair<const char*, const char*> cases[] = {
        {"socks5://secret@proxy:1080", "proxy scheme \"socks5\" is not supported, only http:// proxies are"},
        {"https://secret@proxy:443", "proxy scheme \"https\" is not supported, only http:// proxies are"},
        {"http://secret@:3128", "it names no host"},
        {"http://secret@proxy:99999", "the port is not a number from 1 to 65535"},
        {"http://proxy:0", "the port is not a number from 1 to 65535"},
        // An unescaped '/' in the password ends the authority early: what is left of the
        // password would be read as the port.
        {"http://jane:sec/ret@proxy:3128", "the port is not a number from 1 to 65535"},
        {"http://jane:%zzsecret@proxy:3128", "the user name or password holds a malformed %-escape"},
        {"http://[::1:3128", "the IPv6 address has no closing bracket"},
        {"http://[secret]:3128", "the IPv6 address is not valid"},
        {"http://pro xy.secret:3128", "the host name is not valid"},
        {"1secret://proxy", "it is not a proxy URL"},
    };
    for (const auto& [value, expected] : cases)
    {
        SCOPED_TRACE(value);
        std::string problem;
        EXPECT_FALSE(ParseProxyUrl(value, problem));
        EXPECT_EQ(problem, expected);
        EXPECT_EQ(problem.find("sec"), std::string::npos);
    }
}

TEST(NoProxy, MatchesHostsAsCurlDoes)
{
    struct Case
    {
        const char* list;
        const char* host;
        bool covered;
    };
    const Case cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil.net", false},
        {".example.com", "www.example.com", true},
        {".example.com", "example.com", true},
        {"EXAMPLE.com", "www.Example.COM", true},
        {"example.com.", "www.example.com", true},
        {"example.com", "www.example.com.", true},
        {"www.example.com", "example.com", false},
        {"localhost, example.com", "a.example.com", true},
        {"localhost,,example.com ", "a.example.com", true},
        {"localhost example.com", "a.example.com", true},
        {"", "example.com", false},
        {" , ", "example.com", false},
        {"*", "anything.example", true},
        {" * ", "127.0.0.1", true},
        // Only the whole list "*" means every host; "*" among other entries is an entry.
        {"localhost,*", "example.com", false},
        {"*.example.com", "www.example.com", false},
        // Address literals are compared whole: no suffix, no prefix, no range.
        {"127.0.0.1", "127.0.0.1", true},
        {"0.0.1", "127.0.0.1", false},
        {".0.0.1", "127.0.0.1", false},
        {"127.0.0.0/8", "127.0.0.1", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"FE80::1", "fe80::1", true},
        {"0:0:0:0:0:0:0:1", "::1", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.list + "\" for " + c.host);
        EXPECT_EQ(NoProxyCovers(c.list, c.host), c.covered);
    }
}

TEST(ProxyChoice, ReadsTheVariablesCurlReads)
{
    using Env = std::map<std::string, std::string>;
    using Kind = ProxyChoice::Kind;
    struct Case
    {
        const char* what;
        bool secure;
        Env env;
        const char* host;
        Kind kind;
        const char* variable;
        const char* proxy; // Display() of the proxy
    };
    const Case cases[] = {
        {"nothing set", true, {}, "a.example", Kind::Direct, "", ""},
        {"https_proxy",
         true,
         {{"https_proxy", "p1:1"}},
         "a.example",
         Kind::Proxy,
         "https_proxy",
         "http://p1:1"},
        {"HTTPS_PROXY",
         true,
         {{"HTTPS_PROXY", "p2:2"}},
         "a.example",
         Kind::Proxy,
         "HTTPS_PROXY",
         "http://p2:2"},
        {"lower case first",
         true,
         {{"https_proxy", "p1:1"}, {"HTTPS_PROXY", "p2:2"}},
         "a.example",
         Kind::Proxy,
         "https_proxy",
         "http://p1:1"},
        {"an empty lower-case variable hides the upper-case one",
         true,
         {{"https_proxy", ""}, {"HTTPS_PROXY", "p2:2"}},
         "a.example",
         Kind::Direct,
         "",
         ""},
        {"http_proxy is not for https", true, {{"http_proxy", "p1:1"}}, "a.example", Kind::Direct, "", ""},
        {"https_proxy is not for http", false, {{"https_proxy", "p1:1"}}, "a.example", Kind::Direct, "", ""},
        {"http_proxy",
         false,
         {{"http_proxy", "p1:1"}},
         "a.example",
         Kind::Proxy,
         "http_proxy",
         "http://p1:1"},
        {"HTTP_PROXY can come from a request",
         false,
         {{"HTTP_PROXY", "p2:2"}},
         "a.example",
         Kind::Direct,
         "",
         ""},
        {"no_proxy",
         false,
         {{"http_proxy", "p1:1"}, {"no_proxy", "example"}},
         "a.example",
         Kind::Direct,
         "no_proxy",
         ""},
        {"NO_PROXY",
         true,
         {{"https_proxy", "p1:1"}, {"NO_PROXY", "a.example"}},
         "a.example",
         Kind::Direct,
         "NO_PROXY",
         ""},
        {"no_proxy for another host",
         true,
         {{"https_proxy", "p1:1"}, {"no_proxy", "b.example"}},
         "a.example",
         Kind::Proxy,
         "https_proxy",
         "http://p1:1"},
        {"an empty no_proxy hides NO_PROXY",
         true,
         {{"https_proxy", "p1:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
         "a.example",
         Kind::Proxy,
         "https_proxy",
         "http://p1:1"},
        {"no_proxy spares a host a proxy that could not be used",
         true,
         {{"https_proxy", "socks5://p1:1"}, {"no_proxy", "*"}},
         "a.example",
         Kind::Direct,
         "no_proxy",
         ""},
        {"unusable",
         true,
         {{"https_proxy", "socks5://jane:secret@p1:1"}},
         "a.example",
         Kind::Unusable,
         "https_proxy",
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const Env& env = c.env;
        const ProxyChoice choice = ChooseProxy(c.secure, c.host,
                                               [&env](const std::string& name) -> std::optional<std::string>
                                               {
                                                   auto found = env.find(name);
                                                   if (found == env.end())
                                                       return std::nullopt;
                                                   return found->second;
                                               });
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.variable, c.variable);
        EXPECT_EQ(c.kind == Kind::Proxy ? choice.server.Display() : "", c.proxy);
        if (c.kind == Kind::Unusable)
        {
            EXPECT_EQ(choice.shownValue, "socks5://p1:1");
            EXPECT_EQ(choice.problem, "proxy scheme \"socks5\" is not supported, only http:// proxies are");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Transfers through the test proxy

const char* const kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                       "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

// The proxy variables of this process, cleared for the test and put back after it.
class ProxyEnvironment
{
public:
    ProxyEnvironment()
    {
        for (const char* name : kProxyVariables)
        {
            if (const char* value = std::getenv(name))
                saved[name] = value;
            ::unsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        for (const char* name : kProxyVariables)
            ::unsetenv(name);
        for (const auto& [name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    void Unset(const char* name) { ::unsetenv(name); }

private:
    std::map<std::string, std::string> saved;
};

struct Fetched
{
    bool ok = false;
    TransferState state = TransferState::Idle;
    std::string body;
};

Fetched Fetch(HttpTransfer& transfer, const std::string& url)
{
    std::ostringstream body;
    transfer.Open(url);
    if (transfer.IsOk())
        while (!transfer.CheckBodyEnd())
            transfer.ReadChunk(body);
    return {transfer.IsOk(), transfer.GetState(), body.str()};
}

class ProxyTransfer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The program's own TLS set-up, with the test CA as its only built-in root: the checks
        // made through the proxy are the ones made without it.
        Poco::Velmora::Testing::ReplaceBuiltinRoots(ReadFile(ResourceServer::TestCaFile()));
        initializer = new Poco::Velmora::SSLContextInitializer;
    }
    static void TearDownTestSuite() { delete initializer; }

    void SetUp() override { log.Start("web debug\ninit debug\n"); }
    void TearDown() override { log.Stop(); }

    // No log line holds the secret in any form it was given or sent in.
    void ExpectNoLineHolds(const std::vector<std::string>& secrets)
    {
        for (const std::string& line : log.Lines())
            for (const std::string& secret : secrets)
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    static inline Poco::Velmora::SSLContextInitializer* initializer = nullptr;
    ProxyEnvironment environment;
    LogCapture log{"web"};
    ForwardProxy proxy;
    HttpTransfer transfer;
};

TEST_F(ProxyTransfer, PlainHttpIsForwardedWithTheProxyCredentials)
{
    ResourceServer server;
    const std::string url = server.WriteFile("a.bin", ResourceServer::GeneratedBytes(20000));
    proxy.RequireCredentials("jane", "s:cret");
    environment.Set("http_proxy", proxy.Url("jane:s%3Acret"));

    const Fetched fetched = Fetch(transfer, url);
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.state, TransferState::Finished);
    EXPECT_EQ(fetched.body, ResourceServer::GeneratedBytes(20000));

    const auto forwarded = proxy.Requests();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].method, "GET");
    EXPECT_EQ(forwarded[0].target, url);
    EXPECT_EQ(forwarded[0].Header("Proxy-Authorization"), ForwardProxy::BasicAuthorization("jane", "s:cret"));
    const auto received = server.Requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, "/files/a.bin");
    EXPECT_FALSE(received[0].Has("Proxy-Authorization"));

    EXPECT_EQ(
        log.Count("info", "Using proxy " + proxy.Url() + " (http_proxy) for 127.0.0.1 with credentials"), 1);
    ExpectNoLineHolds({"s:cret", "s%3Acret", ForwardProxy::BasicAuthorization("jane", "s:cret").substr(6)});
}

TEST_F(ProxyTransfer, UpperCaseHttpProxyAndNoProxyLeaveRequestsDirect)
{
    ResourceServer server;
    const std::string url = server.WriteFile("a.txt", "direct");

    environment.Set("HTTP_PROXY", proxy.Url());
    EXPECT_EQ(Fetch(transfer, url).body, "direct");
    EXPECT_TRUE(proxy.Requests().empty());

    // The same transfer object changes route with the environment.
    environment.Set("http_proxy", proxy.Url());
    EXPECT_EQ(Fetch(transfer, url).body, "direct");
    EXPECT_EQ(proxy.Requests().size(), 1u);

    for (const char* list : {"127.0.0.1", "localhost,127.0.0.1", "*"})
    {
        SCOPED_TRACE(list);
        environment.Set("no_proxy", list);
        EXPECT_EQ(Fetch(transfer, url).body, "direct");
        EXPECT_EQ(proxy.Requests().size(), 1u);
    }
    environment.Unset("no_proxy");
    environment.Set("NO_PROXY", "localhost");
    EXPECT_EQ(Fetch(transfer, url).body, "direct");
    EXPECT_EQ(proxy.Requests().size(), 2u);
    EXPECT_EQ(server.Requests().size(), 6u);
    EXPECT_EQ(log.Count("debug", "No proxy for 127.0.0.1 (no_proxy)"), 3);
}

TEST_F(ProxyTransfer, HttpsGoesThroughAConnectTunnel)
{
    ResourceServer server(ResourceServer::Scheme::Https);
    const std::string content = ResourceServer::GeneratedBytes(30000);
    const std::string url = server.WriteFile("b.bin", content);
    proxy.RequireCredentials("jane", "pw");

    // Wrong credentials: the proxy refuses the tunnel and nothing reaches the server.
    environment.Set("https_proxy", proxy.Url("jane:wrong"));
    Fetched fetched = Fetch(transfer, url);
    EXPECT_FALSE(fetched.ok);
    EXPECT_EQ(fetched.state, TransferState::ConnectionFailed);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(log.Find("error", "Proxy Authentication Required").size(), 1u);

    environment.Set("HTTPS_PROXY", proxy.Url("jane:pw"));
    environment.Unset("https_proxy");
    fetched = Fetch(transfer, url);
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.body, content);
    // A resumed request travels the same way.
    transfer.SetResumeOffset(1000);
    fetched = Fetch(transfer, url);
    transfer.SetResumeOffset(0);
    EXPECT_EQ(transfer.GetStatus(), 206);
    EXPECT_EQ(fetched.body, content.substr(1000));

    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    const auto tunnels = proxy.Requests();
    ASSERT_GE(tunnels.size(), 2u);
    for (const auto& tunnel : tunnels)
    {
        EXPECT_EQ(tunnel.method, "CONNECT");
        EXPECT_EQ(tunnel.target, hostPort);
    }
    EXPECT_EQ(tunnels.back().Header("Proxy-Authorization"), ForwardProxy::BasicAuthorization("jane", "pw"));
    // Inside the tunnel the server gets an ordinary request, without the proxy's credentials.
    const auto received = server.Requests();
    ASSERT_EQ(received.size(), 2u);
    for (const auto& request : received)
    {
        EXPECT_EQ(request.target, "/files/b.bin");
        EXPECT_FALSE(request.Has("Proxy-Authorization"));
    }
    ExpectNoLineHolds({"jane:pw", "jane:wrong", ForwardProxy::BasicAuthorization("jane", "pw").substr(6)});
}

// An HTTPS server presenting one of the test certificates; stopped at scope exit.
class TlsServer
{
public:
    explicit TlsServer(const std::string& name)
        : context(new Poco::Net::Context(
              Poco::Net::Context::TLS_SERVER_USE, ResourceServer::CertificateDir() + "/" + name + ".key",
              ResourceServer::CertificateDir() + "/" + name + ".pem", "", Poco::Net::Context::VERIFY_NONE)),
          socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context),
          server(new Factory, socket, new Poco::Net::HTTPServerParams)
    {
        server.start();
    }
    ~TlsServer() { server.stopAll(true); }
    uint16_t Port() const { return socket.address().port(); }

private:
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
        {
            response.setContentLength(2);
            response.send() << "ok";
        }
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new Handler;
        }
    };

    Poco::Net::Context::Ptr context;
    Poco::Net::SecureServerSocket socket;
    Poco::Net::HTTPServer server;
};

TEST_F(ProxyTransfer, CertificateChecksAreTheSameThroughTheProxy)
{
    struct Case
    {
        const char* certificate;
        const char* host;
        bool accepted;
        const char* rejection;
    };
    // The name checked is the one in the URL, not the proxy's address: "localhost" gets the name
    // check, where the proxy's 127.0.0.1 would get the address check.
    const Case cases[] = {
        {"server", "localhost", true, ""},
        {"server", "127.0.0.1", true, ""},
        {"otherhost", "localhost", false, "hostname mismatch; error number: 62; depth: 0"},
        {"otherhost", "127.0.0.1", false, "IP address mismatch; error number: 64; depth: 0"},
        {"selfsigned", "127.0.0.1", false, "self-signed certificate; error number: 18; depth: 0"},
    };
    for (const bool throughProxy : {false, true})
    {
        if (throughProxy)
            environment.Set("https_proxy", proxy.Url());
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.certificate) + " as " + c.host +
                         (throughProxy ? " through the proxy" : ""));
            TlsServer server(c.certificate);
            log.Clear();
            const std::size_t tunnelsBefore = proxy.Requests().size();
            HttpTransfer fresh;
            const Fetched fetched =
                Fetch(fresh, std::string("https://") + c.host + ":" + std::to_string(server.Port()) + "/");
            EXPECT_EQ(proxy.Requests().size(), tunnelsBefore + (throughProxy ? 1 : 0));
            const auto rejections = log.Find("error", "Certificate rejected: ");
            if (c.accepted)
            {
                EXPECT_TRUE(fetched.ok);
                EXPECT_EQ(fetched.body, "ok");
                EXPECT_TRUE(rejections.empty());
                continue;
            }
            EXPECT_FALSE(fetched.ok);
            EXPECT_EQ(fetched.state, TransferState::ConnectionFailed);
            ASSERT_EQ(rejections.size(), 1u);
            EXPECT_NE(rejections[0].find(c.rejection), std::string::npos) << rejections[0];
        }
    }
    const auto tunnels = proxy.Requests();
    ASSERT_FALSE(tunnels.empty());
    EXPECT_EQ(tunnels[0].target.rfind("localhost:", 0), 0u) << tunnels[0].target;
}

TEST_F(ProxyTransfer, AnUnusableProxyVariableFailsTheRequestWithoutSendingIt)
{
    ResourceServer plain;
    ResourceServer secure(ResourceServer::Scheme::Https);
    const std::string plainUrl = plain.WriteFile("c.txt", "c");
    const std::string secureUrl = secure.WriteFile("c.txt", "c");
    environment.Set("http_proxy", "http://jane:secret@" + std::string("127.0.0.1:99999"));
    environment.Set("HTTPS_PROXY", "socks5://jane:secret@127.0.0.1:" + std::to_string(proxy.Port()));

    const Fetched viaHttp = Fetch(transfer, plainUrl);
    const Fetched viaHttps = Fetch(transfer, secureUrl);
    for (const Fetched& fetched : {viaHttp, viaHttps})
    {
        EXPECT_FALSE(fetched.ok);
        EXPECT_EQ(fetched.state, TransferState::ConnectionFailed);
    }
    // Neither through the proxy nor around it.
    EXPECT_TRUE(proxy.Requests().empty());
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_TRUE(secure.Requests().empty());
    EXPECT_EQ(
        log.Count("error", "Error connecting to " + plainUrl +
                               ": the proxy in http_proxy cannot be used (the port is not a number from 1 to "
                               "65535): http://127.0.0.1:99999"),
        1);
    EXPECT_EQ(
        log.Count("error", "Error connecting to " + secureUrl +
                               ": the proxy in HTTPS_PROXY cannot be used (proxy scheme \"socks5\" is not "
                               "supported, only http:// proxies are): socks5://127.0.0.1:" +
                               std::to_string(proxy.Port())),
        1);
    ExpectNoLineHolds({"secret"});
}

} // namespace
