#pragma once

#include <string>

namespace Velmora
{

// A path for log lines: in double quotes, with '"' and '&' inside preceded by '&'.
std::string QuotedPath(const std::string& path);

// The URL as written, without any "user:password@" part: log files are read by others. Only the
// authority loses it; a "://" or an '@' further on (in the path or the query) is left alone. A
// password typed with '/', '?' or '#' in it goes too ("http://jane:pa/ss@host/x" -> "http://host/x"),
// unless what precedes that character reads as a port ("http://host:8080/a@b" stays as it is).
std::string WithoutUserInfo(const std::string& url);

// Whether WithoutUserInfo takes anything away. The URL parser's messages about such a URL may
// quote a piece of the password ("bad or invalid port number: pa"): they are not logged.
bool HasUserInfo(const std::string& url);

} // namespace Velmora
