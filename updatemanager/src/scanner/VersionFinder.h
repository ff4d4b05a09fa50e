#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// Answers, for one installed product, which version one place on disk says is installed.
// Finders only ever read: a definition file decides which files are looked at, never which are
// written.
class VersionFinder
{
public:
    virtual ~VersionFinder();

    // True when a version was found; it is then in `version`. `found` tells whether the place
    // looked at exists, whether or not a version could be read there. A finder that cannot read a
    // version leaves `version` as it was, except where said otherwise.
    virtual bool Find(std::string& version, bool& found) = 0;
};

// The bundle version of an application bundle, from its "Contents/Info.plist". A readable
// property list without a usable version sets `version` to "".
class FileVersionFinder : public VersionFinder
{
public:
    // Folder macros in `path` are expanded here.
    explicit FileVersionFinder(const std::string& path);

    bool Find(std::string& version, bool& found) override;

    const std::string& Path() const { return path; }

protected:
    // Sets `found` to whether `path` exists; a file-system error counts as missing.
    bool PathExists(bool& found) const;

    std::string path;
};

// The top-level "version" member of a small JSON file. A file larger than a version file can be,
// or a FIFO or device in its place, counts as unreadable.
class JsonVersionFinder : public FileVersionFinder
{
public:
    explicit JsonVersionFinder(const std::string& path);

    bool Find(std::string& version, bool& found) override;
};

// A Windows registry rule, kept so that a definition file shared with that platform loads
// unchanged. There is no registry here: it never finds anything.
class RegKeyVersionFinder : public VersionFinder
{
public:
    // `keyPathWithValue` is split at its last "/" or "\\" into the key path and the value name;
    // without a separator it is all key path and the value name is empty.
    RegKeyVersionFinder(const std::wstring& keyPathWithValue, const std::wstring& second,
                        const std::wstring& third);

    bool Find(std::string& version, bool& found) override;

    const std::wstring& KeyPath() const { return keyPath; }
    const std::wstring& ValueName() const { return valueName; }
    const std::wstring& Second() const { return second; }
    const std::wstring& Third() const { return third; }

private:
    std::wstring keyPath;
    std::wstring valueName;
    std::wstring second;
    std::wstring third;
};

// The finders of one product, tried in the order of its rules.
//
// After Find, `version` holds the version of the first finder that found one; "not_installed"
// when no finder's place exists; otherwise what the last finder left: "unknown" when none could
// read anything, "" when a bundle's property list was readable but held no usable version.
class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet() = default;
    ~VersionFinderSet() override; // the last added finder goes first
    VersionFinderSet(VersionFinderSet&&) = default;
    VersionFinderSet& operator=(VersionFinderSet&&) = default;

    void Add(std::unique_ptr<VersionFinder> finder);
    std::size_t Size() const { return finders.size(); }
    const VersionFinder& At(std::size_t index) const { return *finders.at(index); }

    bool Find(std::string& version, bool& found) override;

private:
    std::vector<std::unique_ptr<VersionFinder>> finders;
};

} // namespace Velmora::UpdateManager
