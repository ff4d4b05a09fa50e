#pragma once

#include "basictools/CSingleton.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora
{

// Numbers understood by GetSpecialFolder.
enum SpecialFolder : int32_t
{
    kFolderProgramData = 0,     // "/Library/", shared application data
    kFolderProgramFilesX86 = 1, // empty here
    kFolderProgramFiles = 2,    // empty here
    kFolderDesktop = 3,         // "~/Desktop/"
    kFolderDownloads = 4,       // "~/Downloads/"
    kFolderHome = 5,            // "~/"
    kFolderRoot = 6,            // "/"
    kFolderDocuments = 7,       // "~/Documents/"
};

// Fills `out` with the path of a well-known folder, a leading "~" replaced by $HOME when it is set.
// Returns false and leaves `out` untouched for a number outside 0..7.
bool GetSpecialFolder(int32_t folder, std::string& out);

// The folder part of a path, trailing separators ignored: "/a/b/" and "/a/b" give "/a"; a path
// without a folder part ("name.txt", "/tmp", "/") gives "".
std::string GetParentFolder(const std::string& path);

// Full path of the binary image that holds this code; empty when the loader cannot tell.
std::string GetDyLibFullPath();

// The updater's bundle is the folder of its executable; its resources lie in "Resources/" there.
inline constexpr const char* kBundleResourcesFolder = "Resources";
// Longest resource path handed out, in bytes: what the system's path buffer for it holds.
inline constexpr std::size_t kMaxResourcePathBytes = 255;

// Full path of a resource of the running program's bundle: <folder of the executable>/Resources/
// + name. Empty when no such file exists or the path is longer than kMaxResourcePathBytes.
std::string MainBundleResourcePath(const std::string& name);

// Test seam, not used by the program: the bundle folder to look in instead of the executable's
// own; empty restores it.
void SetMainBundleFolderForTesting(const std::string& folder);

// Machine-wide paths. Built once on first use, from any thread, and only read afterwards.
class Resources : public CSingleton<Resources>
{
public:
    Resources();
    ~Resources() override;

    const std::string& GetProgramDataPath() const { return programDataPath; }
    const std::string& GetProductName() const { return productName; }
    // Logs an error while the folder is not defined (it never is in the updater).
    std::string GetResourcesFolder() const;

    // The product name for an image path: its file name without the last extension.
    static std::string ProductNameFromImagePath(const std::string& imagePath);
    // One left-to-right pass replacing "/./" by "/".
    static std::string CollapseDotSegments(const std::string& path);

private:
    std::string programDataPath;
    std::string productName;
    std::string resourcesFolder;
};

} // namespace Velmora
