#pragma once

#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductKey.h"

#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// Knows, for every product of a scanner definition file, how to find whether and in which version
// it is installed. The updater builds it without a definition: it then holds no product, and a
// Scan of any key answers "not installed".
class Scanner
{
public:
    // An empty definition source reads no file.
    Scanner(const std::string& definitionSource, const std::string& platform);

    // Reads a definition file; false when nothing could be loaded.
    bool Load(const std::string& path);

    // Whether a version-finder set exists for key; only then is Scan worth asking.
    bool HasFinders(const ProductKey& key) const;

    // The product's description with its installed version filled in, or, for a product the
    // scanner does not hold, one with an empty name and the version "not_installed".
    ProductDescription Scan(const ProductKey& key);

    bool IsLoaded() const { return loaded; }
    const std::string& Platform() const { return platform; }
    const ProductKey& SelfKey() const { return selfKey; }
    const std::string& DefinitionsVersion() const { return definitionsVersion; }

private:
    std::string platform;
    std::vector<ProductDescription> descriptions; // sorted by key
    bool loaded = false;
    ProductKey selfKey;
    std::string definitionsVersion;
};

} // namespace Velmora::UpdateManager
