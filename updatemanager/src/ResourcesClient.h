#pragma once

#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductRecord.h"

#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// The resources server client: asks the server for the description of each product's latest
// release and copies the replies into the product records. The update manager owns the server
// address, the extra request headers and the records; these functions take them as arguments.
//
// Threads: everything runs on the caller's thread (the update manager's); GetResourceServerInfo
// returns when all requests are done and keeps no state between runs.

using ResourceRequestHeaders = std::map<std::string, std::string>;
// Product type -> SKUs to ask for, in the order they were added. One request per type.
using TypeToSkus = std::map<std::string, std::vector<std::string>>;

// The last path word of every description request.
inline constexpr const char* kLatestWord = "latest";

// base + "/api/resources/" + type + "/" + SKUs joined with ";" [+ "/" + platform] + "/" + last.
// The base is used as it stands; the platform segment is left out when the word is empty.
std::string BuildResourcesUrl(const std::string& base, const std::string& type,
                              const std::vector<std::string>& skus, const std::string& platform,
                              const std::string& last);

// True when the process runs translated on an ARM machine, or the system cannot tell for any
// reason other than not knowing the setting: such machines are asked about ARM builds.
bool RunsTranslated();

// "?architecture=ARM" when RunsTranslated, else "?architecture=intel".
std::string ArchitectureQuery();

// Whether a description may decide what is later installed as root: it came over verified HTTPS,
// or from a server at a loopback address (this machine), so nobody on the network path chose it.
bool IsTrustedDescriptionSource(bool overTls, const std::string& peerAddress);

// Whether an address (as text) is one of this machine's loopback addresses.
bool IsLoopbackAddress(const std::string& address);

// Test seam, not used by the program: decides instead of IsLoopbackAddress's own rule; an empty
// function restores it.
void SetLoopbackRuleForTesting(std::function<bool(const std::string& address)> rule);

// Sends one request per entry of `typeToSkus` (in type order, one HttpTransfer for the run) to
// `serverHost` with `requestHeaders`, and applies each description of the replies to the
// matching record of `products`, noting in each whether its description came from a trusted
// source (IsTrustedDescriptionSource). A refused connection ends the run; any other failed request
// only skips its entry.
void GetResourceServerInfo(const std::string& serverHost, const ResourceRequestHeaders& requestHeaders,
                           ProductMap& products, const TypeToSkus& typeToSkus, const std::string& platform);

// Fills the server part of `record` from one description of a reply. Returns false, with the
// reason logged, when the description does not name the record, misses a required key or holds
// unusable data. Release notes go below the process's resources folder.
bool AddResourceServerInfo(ProductRecord& record, const boost::property_tree::ptree& description);

// The same with the resources folder given explicitly (the release-notes folder is this folder
// followed directly by "temp").
bool AddResourceServerInfo(ProductRecord& record, const boost::property_tree::ptree& description,
                           const std::string& resourcesFolder);

} // namespace Velmora::UpdateManager
