#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Proxies named by the environment, read the way curl reads them, so that a machine set up for
// curl needs nothing more for the updater:
//   https URLs: https_proxy, else HTTPS_PROXY;
//   http URLs:  http_proxy only: a CGI program is handed the request's "Proxy:" header as
//               HTTP_PROXY, so the upper-case name could be set by whoever sends a request;
//   no_proxy, else NO_PROXY: host names and suffixes that are reached directly ("*": every host).
// A variable that is set, even to an empty value, hides its upper-case twin; an empty value means
// no proxy. Every function here only reads: the environment is read anew for every request.
namespace Velmora::UpdateManager
{

// A proxy server as a proxy URL names it: "[http://][user[:password]@]host[:port]".
struct ProxyServer
{
    std::string host; // an IPv6 address without its brackets
    uint16_t port = 0;
    std::string user;     // percent-decoded
    std::string password; // percent-decoded
    bool hasCredentials = false;

    // "http://host:port", never with the credentials: the form for log lines.
    std::string Display() const;
};

// Without a port a proxy URL means port 1080, as with curl.
inline constexpr uint16_t kDefaultProxyPort = 1080;

// Reads a proxy URL. Only plain HTTP proxies can be spoken to (no TLS to the proxy, no SOCKS).
// When the URL cannot be used: nullopt, and `problem` says why in words of its own that never
// quote a piece of the URL (a piece could be part of the password).
std::optional<ProxyServer> ParseProxyUrl(const std::string& value, std::string& problem);

// Whether a no_proxy list covers the host. Entries are separated by commas or blanks; an entry
// matches the host itself or any name that ends with a dot and the entry ("example.com" covers
// "example.com" and "a.example.com", not "badexample.com"); a leading dot is allowed, letter case
// and a trailing dot do not count. Address literals are compared as text, whole. The whole list
// "*" covers every host.
bool NoProxyCovers(const std::string& list, const std::string& host);

// What the environment asks for one request.
struct ProxyChoice
{
    enum class Kind
    {
        Direct,   // no proxy variable, an empty one, or a host that no_proxy covers
        Proxy,    // through `server`
        Unusable, // the variable cannot be read: the request must not be made at all
    };
    Kind kind = Kind::Direct;
    // The variable that decided: the proxy's ("https_proxy", ...), or the no_proxy list's name
    // when it sent the host direct; empty when no proxy variable is set.
    std::string variable;
    ProxyServer server;
    // Unusable: why (see ParseProxyUrl), and the value without its credentials.
    std::string problem;
    std::string shownValue;
};

// The value of an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnvironment(const std::string& name);

// The proxy for a request to `host` over HTTPS (`secure`) or plain HTTP.
ProxyChoice ChooseProxy(bool secure, const std::string& host,
                        const EnvironmentLookup& lookup = ProcessEnvironment);

} // namespace Velmora::UpdateManager
