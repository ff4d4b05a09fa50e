#pragma once

#include <string>

namespace Velmora
{

// A path for log lines: in double quotes, with '"' and '&' inside preceded by '&'.
std::string QuotedPath(const std::string& path);

// The URL as written, without any "user:password@" part: log files are read by others. Only the
// authority loses it; a "://" or an '@' further on (in the path or the query) is left alone.
std::string WithoutUserInfo(const std::string& url);

} // namespace Velmora
