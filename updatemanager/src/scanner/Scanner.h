#pragma once

#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/scanner/VersionFinder.h"

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// Knows, for every product of a scanner definition file (JSON), how to find whether and in which
// version it is installed: each product entry becomes a description and a set of version finders
// built from its rules. The updater builds it without a definition: it then holds no product, and
// a Scan of any key answers "not_installed".
//
// The definition file is outside input. It only decides which files the finders read; nothing is
// ever written on its behalf.
//
// Threads: used by its owner's thread only (the update manager's, the GUI message thread).
class Scanner
{
public:
    // An empty definition source reads no file.
    Scanner(const std::string& definitionSource, const std::string& platform);

    // Reads a definition file, replacing what an earlier one loaded. True when the file was read
    // and its top level processed, even if some entries were rejected (each with a log line).
    // Throws Velmora::CException when an entry names a macro the file does not define; the
    // scanner then holds no product.
    bool Load(const std::string& path);

    // Whether a version-finder set exists for key; only then is Scan worth asking.
    bool HasFinders(const ProductKey& key) const;

    // The product's description with its installed version filled in by its finders, or, for a
    // product the scanner does not hold, one with an empty name and the version "not_installed".
    ProductDescription Scan(const ProductKey& key);

    bool IsLoaded() const { return loaded; }
    const std::string& Platform() const { return platform; }
    const ProductKey& SelfKey() const { return selfKey; }
    const std::string& DefinitionsVersion() const { return definitionsVersion; }
    // Sorted by key; duplicates are kept.
    const std::vector<ProductDescription>& Descriptions() const { return descriptions; }
    // Null when the key has no finder set.
    const VersionFinderSet* FindersOf(const ProductKey& key) const;

private:
    using Tree = boost::property_tree::ptree;

    void Clear();
    void LoadEntry(const Tree& entry);
    ProductKey ReadKey(const Tree& entry, const Tree& defaults) const;
    std::string OptionText(const Tree& entry, const Tree& defaults, const std::string& name,
                           const ProductDescription& description) const;
    void AddRules(const Tree& entry, const Tree& defaults, const std::string& listName,
                  const ProductDescription& description, VersionFinderSet& set) const;

    std::string platform;
    std::vector<ProductDescription> descriptions; // sorted by key after loading
    std::map<ProductKey, VersionFinderSet> finders;
    bool loaded = false;
    ProductKey selfKey;
    std::string definitionsVersion;
    std::map<std::string, Tree> macros;
};

} // namespace Velmora::UpdateManager
