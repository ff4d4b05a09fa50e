#pragma once

#include <string>

namespace Velmora
{

// Name of the request header field that carries the release channel (--affinity) to the resources
// server. 12 characters, stored enciphered; deciphered at each call.
std::string GetAffinityHeaderName();

} // namespace Velmora
