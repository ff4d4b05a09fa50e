// Linked into a copy of the updater program that the end-to-end tests run: that copy takes every
// server it reaches for one across the network, as if the local resources server stood elsewhere.
#include "updatemanager/src/ResourcesClient.h"

namespace
{
const bool remoteServers = []
{
    Velmora::UpdateManager::SetLoopbackRuleForTesting([](const std::string&) { return false; });
    return true;
}();
} // namespace
