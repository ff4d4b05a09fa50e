/*
 * Turns the proxy environment variables into a decision for one request. ChooseProxy picks the
 * scheme's variable through Variable, gives the no_proxy list the first say through NoProxyCovers,
 * and only then parses the value with ParseProxyUrl. The helpers above them check scheme and host
 * characters, percent-decode credentials and bring names to one form for comparison. Every read
 * goes through the EnvironmentLookup passed in, so a caller can supply its own environment.
 */
#include "updatemanager/src/EnvironmentProxy.h"

#include "basictools/LogText.h"

#include <Poco/Net/IPAddress.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

// Each char goes through unsigned char, since std::tolower on a negative char is undefined.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Accepts IPv4 and IPv6 literals; NoProxyCovers uses it to turn off suffix matching for addresses.
bool IsAddress(const std::string& host)
{
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(host, address);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// False for a '%' not followed by two hexadecimal digits.
bool PercentDecode(const std::string& text, std::string& decoded)
{
    decoded.clear();
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            decoded += text[i];
            continue;
        }
        // Fewer than two characters after the '%' also fails: in "ab%4", i is 2 and i + 2 reaches
        // the size 4.
        if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
            return false;
        // "%3A" gives 3 * 16 + 10 = 58, a ':'.
        decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        // Skips both digits; the loop's ++i then moves past the second.
        i += 2;
    }
    return true;
}

bool ValidScheme(const std::string& scheme)
{
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])))
        return false;
    return std::all_of(scheme.begin(), scheme.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Letters, digits, '-', '_' and '.': names and IPv4 addresses. Anything else would reach the
// resolver or the request line as it is.
bool ValidHostName(const std::string& host)
{
    return std::all_of(host.begin(), host.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A lower-case variable that is set, even to "", wins, and `name` reports which variable answered;
// an empty `upper` means no twin is consulted.
std::optional<std::string> Variable(const EnvironmentLookup& lookup, const std::string& lower,
                                    const std::string& upper, std::string& name)
{
    if (std::optional<std::string> value = lookup(lower))
    {
        name = lower;
        return value;
    }
    if (upper.empty())
        return std::nullopt;
    if (std::optional<std::string> value = lookup(upper))
    {
        name = upper;
        return value;
    }
    return std::nullopt;
}

// A host or list entry in the form they are compared in: lower case, without a trailing dot or the
// brackets of an IPv6 address.
std::string Comparable(std::string name)
{
    // The brackets go only when both are there.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return Lower(name);
}

} // namespace

std::string ProxyServer::Display() const
{
    // Only an IPv6 host can hold ':' (ValidHostName refuses it otherwise), so brackets are put
    // back for a valid URL.
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ProxyServer> ParseProxyUrl(const std::string& value, std::string& problem)
{
    std::string rest = value;
    // Without "://" the whole value is taken as the authority, so "proxy:3128" works.
    const std::size_t schemeEnd = value.find("://");
    if (schemeEnd != std::string::npos)
    {
        const std::string scheme = value.substr(0, schemeEnd);
        if (!ValidScheme(scheme))
        {
            problem = "it is not a proxy URL";
            return std::nullopt;
        }
        if (Lower(scheme) != "http")
        {
            problem = "proxy scheme \"" + Lower(scheme) + "\" is not supported, only http:// proxies are";
            return std::nullopt;
        }
        rest = value.substr(schemeEnd + 3);
    }
    // The path, if any, says nothing to a proxy.
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));

    ProxyServer server;
    std::string hostPort = authority;
    // The last '@' ends the user info, so "u:p@ss@host" gives user "u" and password "p@ss"; an '@'
    // after '/', '?' or '#' was already cut off.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
        const std::string userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        // The first ':' splits user from password, so a password may hold ':' but a user name
        // cannot.
        const std::size_t colon = userInfo.find(':');
        if (!PercentDecode(userInfo.substr(0, colon), server.user) ||
            !PercentDecode(colon == std::string::npos ? std::string() : userInfo.substr(colon + 1),
                           server.password))
        {
            problem = "the user name or password holds a malformed %-escape";
            return std::nullopt;
        }
        // Set even for "@host", where both are empty.
        server.hasCredentials = true;
    }

    std::string portText;
    bool portGiven = false;
    if (!hostPort.empty() && hostPort[0] == '[')
    {
        const std::size_t close = hostPort.find(']');
        if (close == std::string::npos)
        {
            problem = "the IPv6 address has no closing bracket";
            return std::nullopt;
        }
        // "[::1]:8080" gives host "::1" and `after` ":8080"; anything after the bracket other than
        // a ':' is refused.
        server.host = hostPort.substr(1, close - 1);
        const std::string after = hostPort.substr(close + 1);
        Poco::Net::IPAddress address;
        if (!Poco::Net::IPAddress::tryParse(server.host, address) ||
            address.family() != Poco::Net::IPAddress::IPv6 || (!after.empty() && after[0] != ':'))
        {
            problem = "the IPv6 address is not valid";
            return std::nullopt;
        }
        portGiven = !after.empty();
        portText = portGiven ? after.substr(1) : std::string();
    }
    else
    {
        // Without a colon substr takes the whole text; "a:b:c" leaves host "a:b", which
        // ValidHostName refuses.
        const std::size_t colon = hostPort.rfind(':');
        server.host = hostPort.substr(0, colon);
        portGiven = colon != std::string::npos;
        portText = portGiven ? hostPort.substr(colon + 1) : std::string();
        if (!ValidHostName(server.host))
        {
            problem = "the host name is not valid";
            return std::nullopt;
        }
    }
    // Reached by values such as ":3128" or "user@".
    if (server.host.empty())
    {
        problem = "it names no host";
        return std::nullopt;
    }

    // "host:" with nothing after the colon takes the default port, as a URL does.
    server.port = kDefaultProxyPort;
    if (!portText.empty())
    {
        // At most five digits keeps strtol from overflowing; "00080" passes as 80, while "+80",
        // "0" and "70000" are refused.
        const bool digits =
            portText.size() <= 5 &&
            std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); });
        const long port = digits ? std::strtol(portText.c_str(), nullptr, 10) : 0;
        if (port < 1 || port > 65535)
        {
            problem = "the port is not a number from 1 to 65535";
            return std::nullopt;
        }
        server.port = static_cast<uint16_t>(port);
    }
    return server;
}

bool NoProxyCovers(const std::string& list, const std::string& host)
{
    // Only the whole list, blanks and tabs trimmed, means every host; a "*" among other entries is
    // compared as an ordinary entry.
    const std::size_t first = list.find_first_not_of(" \t");
    const std::size_t last = list.find_last_not_of(" \t");
    if (first != std::string::npos && list.substr(first, last - first + 1) == "*")
        return true;

    const std::string name = Comparable(host);
    if (name.empty())
        return false;
    // For an address a leading dot is kept on the entry and only whole equality counts, so
    // ".10.0.0.1" never matches.
    const bool address = IsAddress(name);

    std::size_t at = 0;
    while (at < list.size())
    {
        // Adjacent separators give empty entries, skipped below; on the last entry `end` is the
        // size and `at` passes it, ending the loop.
        const std::size_t end = std::min(list.find_first_of(", \t", at), list.size());
        std::string entry = list.substr(at, end - at);
        at = end + 1;
        if (!entry.empty() && entry[0] == '.' && !address)
            entry.erase(0, 1);
        entry = Comparable(entry);
        if (entry.empty())
            continue;
        if (address)
        {
            if (entry == name)
                return true;
            continue;
        }
        if (entry == name)
            return true;
        // Name "a.example.com" (13) and entry "example.com" (11): the tails match and name[1] is
        // '.', so it is covered; in "badexample.com" that character is 'd'.
        if (entry.size() < name.size() &&
            name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::optional<std::string> ProcessEnvironment(const std::string& name)
{
    // The text is copied at once, before any later environment change can touch it.
    const char* value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

ProxyChoice ChooseProxy(bool secure, const std::string& host, const EnvironmentLookup& lookup)
{
    ProxyChoice choice;
    std::string name;
    // Only the lower-case http_proxy: see the header.
    const std::optional<std::string> value = secure ? Variable(lookup, "https_proxy", "HTTPS_PROXY", name)
                                                    : Variable(lookup, "http_proxy", "", name);
    // Empty or unset means direct without consulting no_proxy, and `variable` stays empty in both
    // cases.
    if (!value || value->empty())
        return choice;

    std::string listName;
    const std::optional<std::string> list = Variable(lookup, "no_proxy", "NO_PROXY", listName);
    // no_proxy is checked before the value is parsed, so a malformed proxy value does not stop
    // requests to hosts the list covers.
    if (list && NoProxyCovers(*list, host))
    {
        choice.variable = listName;
        return choice;
    }

    choice.variable = name;
    std::string problem;
    if (std::optional<ProxyServer> server = ParseProxyUrl(*value, problem))
    {
        choice.kind = ProxyChoice::Kind::Proxy;
        choice.server = std::move(*server);
        return choice;
    }
    choice.kind = ProxyChoice::Kind::Unusable;
    choice.problem = problem;
    // The raw value may carry a password, so only the form without user info is kept for display.
    choice.shownValue = WithoutUserInfo(*value);
    return choice;
}

} // namespace Velmora::UpdateManager
