#include "basictools/LogText.h"

namespace Velmora
{

std::string QuotedPath(const std::string& path)
{
    std::string quoted = "\"";
    for (char c : path)
    {
        if (c == '"' || c == '&')
            quoted += '&';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

namespace
{

// Whether the text after the authority's last ':' (outside an IPv6 address) can be a port: what
// the URL parser would read there. When it cannot, the ':' began a password.
bool EndsInPort(const std::string& authority)
{
    std::size_t colon = authority.rfind(':');
    std::size_t bracket = authority.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return true;
    return authority.find_first_not_of("0123456789", colon + 1) == std::string::npos;
}

} // namespace

std::string WithoutUserInfo(const std::string& url)
{
    // A "://" counts as the scheme's end only before the path starts ("host/x?u=http://a@b"):
    // otherwise "jane:pw@host/x?u=http://c" would keep its password.
    std::size_t start = url.find("://");
    start = start == std::string::npos || start > url.find_first_of("/?#") ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    // An empty authority has nothing to hide (and end - 1 would wrap round at the very start).
    if (end == start)
        return url;
    std::size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start)
    {
        // A password may hold '/', '?' or '#' as typed ("jane:pa/ss@host"): the authority then
        // seems to end inside it, with a "port" that is not a number. It runs on to the '@'
        // before the host, the last one before the host's own end.
        if (end == url.size() || EndsInPort(url.substr(start, end - start)))
            return url;
        std::size_t first = url.find('@', end);
        if (first == std::string::npos)
            return url;
        std::size_t hostEnd = url.find_first_of("/?#", first);
        at = url.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd - 1);
    }
    return url.substr(0, start) + url.substr(at + 1);
}

bool HasUserInfo(const std::string& url)
{
    return WithoutUserInfo(url) != url;
}

} // namespace Velmora
