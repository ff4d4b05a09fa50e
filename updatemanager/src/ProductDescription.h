#pragma once

#include "updatemanager/src/ProductKey.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// What is known about a product before the resources server is asked: produced by the scanner or
// built by the caller of UpdateManager::AddProduct.
struct ProductDescription
{
    ProductKey key;
    std::string name;             // display name used in log lines; the server may fill it in
    std::string installedVersion; // "0.0" when the caller does not know it
    std::vector<std::string> uninstallerCandidates; // in order of preference
    bool uninstallerFound = false;
    std::string uninstallerMinVersion; // when set, the uninstaller applies only from this version on
    uint64_t uninstallerIndex = 0;     // into uninstallerCandidates
    std::string installDir;            // where an archive is unpacked when a request names no folder
    bool checkOnServer = true;
    bool checkArmBuild = false;
    boost::property_tree::ptree definition; // the product's entry of the scanner definition file
    std::string detectedPath;               // its parent folder is searched first for component info

    ProductDescription() = default;
    ProductDescription(ProductKey key, std::string name, std::string installedVersion,
                       std::string installDir);

    // Picks the first existing candidate; none applies when the installed version is below
    // uninstallerMinVersion.
    void SelectUninstaller();
    // The chosen candidate, the first one when the index is out of range, or "" without candidates.
    std::string SelectedUninstaller() const;
    // Copies every field of other.
    void AssignFrom(const ProductDescription& other);
};

} // namespace Velmora::UpdateManager
