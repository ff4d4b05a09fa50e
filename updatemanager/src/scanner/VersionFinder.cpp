/*
 * Reads installed versions from disk: a bundle's Info.plist, a JSON file's "version" member, a
 * registry rule that never finds anything, and a set that tries its finders in order. The set
 * passes each finder the same version string, so a finder that fails can still leave its mark, and
 * it reports "not_installed" only when no finder's place exists.
 */
#include "updatemanager/src/scanner/VersionFinder.h"

#include "basictools/CLog.h"
#include "ipc/PlistDocument.h"
#include "platform/SafeFile.h"
#include "updatemanager/src/JsonText.h"
#include "updatemanager/src/scanner/Macros.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <system_error>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kCategory = "update_manager";

// A version file holds one short member; anything this large was not written as one.
constexpr std::size_t kMaxVersionFileSize = 1024 * 1024;

} // namespace

VersionFinder::~VersionFinder() = default;

// Expanded once here, so Path() and every Find use the expanded text.
FileVersionFinder::FileVersionFinder(const std::string& pathText) : path(ExpandFolderMacros(pathText)) {}

bool FileVersionFinder::PathExists(bool& found) const
{
    std::error_code error;
    // An empty path counts as missing without any file-system call.
    found = !path.empty() && std::filesystem::exists(path, error) && !error;
    return found;
}

bool FileVersionFinder::Find(std::string& version, bool& found)
{
    if (!PathExists(found))
        return false;
    IPC::PlistDocument plist;
    // The path names the bundle folder; a property list that cannot be loaded returns false while
    // found stays true.
    if (!plist.Load(path + "/" + "Contents" + "/" + "Info.plist"))
        return false;
    // Written before the check below, so a plist without a usable version leaves "" in the
    // caller's string.
    version = IPC::BundleVersion(plist);
    if (version.empty())
        return false;
    CLog::GetInstance()->Log(kCategory, LogLevel::Debug, "FileVersion: Found version ", version, " for item ",
                             path);
    return true;
}

JsonVersionFinder::JsonVersionFinder(const std::string& pathText) : FileVersionFinder(pathText) {}

bool JsonVersionFinder::Find(std::string& version, bool& found)
{
    namespace pt = boost::property_tree;
    if (!PathExists(found))
        return false;
    std::string value;
    try
    {
        std::string text;
        std::string error;
        // A read failure becomes a json_parser_error so that the one handler below logs it and
        // returns false.
        if (!Platform::ReadRegularFile(path, kMaxVersionFileSize, text, error))
            throw pt::json_parser_error(error, path, 0);
        pt::ptree tree;
        ParseJsonText(text, path, tree);
        // The '\0' separator makes "version" a literal member name; a missing member throws
        // ptree_bad_path and is caught below.
        value = tree.get_child(pt::ptree::path_type("version", '\0')).data();
    }
    catch (const pt::ptree_error& error)
    {
        CLog::GetInstance()->Log(kCategory, LogLevel::Warning, "Bad json syntax in file '", path,
                                 "': ", error.what());
        return false;
    }
    // Assigned only after a successful parse, so any error above leaves the caller's version
    // untouched.
    version = value;
    if (version.empty())
        return false;
    CLog::GetInstance()->Log(kCategory, LogLevel::Debug, "JsonVersion: Found version ", version, " for item ",
                             path);
    return true;
}

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& keyPathWithValue, const std::wstring& secondText,
                                         const std::wstring& thirdText)
    : second(secondText), third(thirdText)
{
    // L"HKLM\\Software\\App\\Version" gives the key path L"HKLM\\Software\\App" and the value name
    // L"Version"; a trailing separator leaves the value name empty.
    const std::size_t separator = keyPathWithValue.find_last_of(L"/\\");
    if (separator == std::wstring::npos)
    {
        keyPath = keyPathWithValue;
        return;
    }
    keyPath = keyPathWithValue.substr(0, separator);
    valueName = keyPathWithValue.substr(separator + 1);
}

bool RegKeyVersionFinder::Find(std::string&, bool& found)
{
    // Never touches version and always reports the place as missing.
    found = false;
    return false;
}

VersionFinderSet::~VersionFinderSet()
{
    while (!finders.empty())
        finders.pop_back();
}

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    // Null finders are dropped, so Size counts only real finders.
    if (finder)
        finders.push_back(std::move(finder));
}

bool VersionFinderSet::Find(std::string& version, bool& found)
{
    found = false;
    // Preset so that "unknown" remains when every finder leaves version alone; any finder may
    // overwrite it on the way.
    version = "unknown";
    for (const std::unique_ptr<VersionFinder>& finder : finders)
    {
        bool placeFound = false;
        const bool versionFound = finder->Find(version, placeFound);
        if (placeFound)
            found = true;
        if (versionFound)
            return true;
    }
    // A bundle that exists but whose plist fails to load sets found, so the set returns "unknown"
    // rather than "not_installed".
    if (!found)
        version = "not_installed";
    CLog::GetInstance()->Log(kCategory, LogLevel::Debug, "VersionFinderSet: Didn't find any version number.");
    return false;
}

} // namespace Velmora::UpdateManager
