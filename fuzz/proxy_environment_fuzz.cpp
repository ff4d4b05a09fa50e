// Reads arbitrary bytes as proxy variables: the input is split at its first two NUL bytes into a
// proxy URL, a no_proxy list and a host. Nothing may crash.
#include "updatemanager/src/EnvironmentProxy.h"

#include <cstdint>
#include <optional>
#include <string>

using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    const std::size_t second = first == std::string::npos ? std::string::npos : input.find('\0', first + 1);
    const std::string value = input.substr(0, first);
    const std::string list =
        first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
    const std::string host = second == std::string::npos ? std::string() : input.substr(second + 1);

    std::string problem;
    ParseProxyUrl(value, problem);
    NoProxyCovers(list, host);
    const ProxyChoice choice = ChooseProxy(true, host,
                                           [&](const std::string& name) -> std::optional<std::string>
                                           {
                                               if (name == "https_proxy")
                                                   return value;
                                               if (name == "no_proxy")
                                                   return list;
                                               return std::nullopt;
                                           });
    (void)choice;
    return 0;
}
