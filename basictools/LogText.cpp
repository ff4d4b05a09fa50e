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
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

} // namespace Velmora
