// Arbitrary bytes as the body of a JSON reply, through the parsing step of GetJson: the body may be
// refused, nothing may crash, hang or leak, and a refused body leaves the caller's tree alone.
#include "updatemanager/src/HttpTransfer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using Velmora::UpdateManager::HttpTransfer;

namespace
{
// Touches every node so that a damaged tree shows under the sanitizers.
std::size_t Walk(const boost::property_tree::ptree& tree)
{
    std::size_t total = tree.data().size();
    for (const auto& [key, child] : tree)
        total += key.size() + Walk(child);
    return total;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    boost::property_tree::ptree tree;
    tree.put("kept", "yes");
    if (!HttpTransfer::ParseJson(std::string(reinterpret_cast<const char*>(data), size), tree))
    {
        if (tree.get<std::string>("kept", "") != "yes" || tree.size() != 1)
            std::abort();
        return 0;
    }
    volatile std::size_t total = Walk(tree);
    (void)total;
    return 0;
}
