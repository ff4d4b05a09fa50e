#pragma once

#include "updatemanager/src/Installer.h"
#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ServerComponent.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

class BackgroundDownloader;

// The update manager's whole knowledge of one product: its description (the base), what the
// resources server said about the latest release, its install record and its downloader.
// Copies share the downloader.
struct ProductRecord : ProductDescription
{
    ProductRecord();

    // Filled from the resources server's reply.
    std::string latestVersion;
    std::string permalink; // download URL of the installer
    std::string productPageUrl;
    std::string releaseNotesUrl;
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    bool is64BitOnly = false;
    std::string productResourcesUrl;
    std::string faqPageUrl;
    uint64_t installerSize = 0; // 0 when the reply gives none
    std::string installerChecksum;
    std::string installerSignature; // release signature of the installer; may be empty
    std::string buyPageUrl;
    std::string catalogSku;
    int majorVersion = 0;
    std::vector<ServerComponent> components;
    // The server part came from a server reached over verified HTTPS or at a loopback address:
    // only then may it decide what is installed as root.
    bool descriptionTrusted = false;

    Installer installer;
    std::shared_ptr<BackgroundDownloader> downloader; // a fresh idle one per new record
};

// The update manager's products, one record per key.
using ProductMap = std::map<ProductKey, ProductRecord>;

} // namespace Velmora::UpdateManager
