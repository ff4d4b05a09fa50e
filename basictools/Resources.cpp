/*
 * Resolves file-system locations for the program: well-known folders with "~" expanded from $HOME,
 * the parent of a path, the full path of the binary image holding this code, and resources beside
 * the running executable. The Resources singleton's constructor combines these once. It stores the
 * program-data folder without its trailing separator and derives the product name from the image
 * path's file name, logging each step through CLog. MainBundleResourcePath looks in the
 * executable's folder unless SetMainBundleFolderForTesting has stored another folder, and the two
 * share one mutex-guarded string.
 */
#include "basictools/Resources.h"

#include "basictools/CLog.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora
{

namespace
{
// The well-known folders, as stored; "~" stands for the user's home folder.
constexpr const char* kProgramDataFolder = "/Library/";
constexpr const char* kProgramFilesX86Folder = "";
constexpr const char* kProgramFilesFolder = "";
constexpr const char* kDesktopFolder = "~/Desktop/";
constexpr const char* kDownloadsFolder = "~/Downloads/";
constexpr const char* kHomeFolder = "~/";
constexpr const char* kRootFolder = "/";
constexpr const char* kDocumentsFolder = "~/Documents/";

// Indexed by the SpecialFolder numbers, so this order must match the enum: kFolderDesktop (3)
// reads kDesktopFolder.
constexpr const char* kSpecialFolders[] = {kProgramDataFolder, kProgramFilesX86Folder, kProgramFilesFolder,
                                           kDesktopFolder,     kDownloadsFolder,       kHomeFolder,
                                           kRootFolder,        kDocumentsFolder};
// Eight entries, so GetSpecialFolder accepts 0..7.
constexpr uint32_t kSpecialFolderCount = sizeof(kSpecialFolders) / sizeof(kSpecialFolders[0]);

// An earlier product release shipped its binary under the old name; it shares the new one's data.
constexpr const char* kRenamedProduct = "Tessaron 3";
constexpr const char* kRenamedProductNewName = "Tessaron 4";

// Category passed with every CLog call in this file.
const char* const kCategory = "description";

// Strips every trailing '/' or '\\', so "/Library/" becomes "/Library" and "/" becomes an empty
// string.
void TrimTrailingSeparators(std::string& path)
{
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
}
} // namespace

bool GetSpecialFolder(int32_t folder, std::string& out)
{
    // Casting to unsigned turns a negative number into a huge one, so -1 (4294967295) fails the
    // same test as 8.
    if (static_cast<uint32_t>(folder) >= kSpecialFolderCount)
        return false;
    out = kSpecialFolders[folder];
    // Only the leading character is replaced: with HOME=/home/u, "~/Desktop/" becomes
    // "/home/u/Desktop/"; with HOME unset the "~" is kept.
    if (!out.empty() && out[0] == '~')
    {
        if (const char* home = std::getenv("HOME"))
            out.replace(0, 1, home);
    }
    return true;
}

std::string GetParentFolder(const std::string& path)
{
    std::string trimmed = path;
    TrimTrailingSeparators(trimmed);
    if (trimmed.empty())
        return {};
    // Example: "/a/b/" trims to "/a/b", its last slash is at index 2, giving "/a".
    auto slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return {};
    return trimmed.substr(0, slash);
}

std::string GetDyLibFullPath()
{
    Dl_info info{};
    // dladdr on this function's own address names the image that holds it, which is a shared
    // library when this code is linked into one rather than the executable.
    if (dladdr(reinterpret_cast<void*>(&GetDyLibFullPath), &info) == 0 || !info.dli_fname)
    {
        std::cerr << "dladdr failed" << std::endl;
        return {};
    }
    std::string image = info.dli_fname;
    // A relative name is made absolute through realpath; when realpath fails, the relative name is
    // kept.
    if (image.empty() || image[0] != '/')
    {
        char resolved[PATH_MAX];
        if (realpath(image.c_str(), resolved))
            image = resolved;
    }
    return Resources::CollapseDotSegments(image);
}

namespace
{
std::mutex bundleFolderMutex;
std::string bundleFolderForTesting;

std::string MainBundleFolder()
{
    {
        // The lock covers only the read of the override; readlink runs unlocked.
        std::lock_guard<std::mutex> lock(bundleFolderMutex);
        if (!bundleFolderForTesting.empty())
            return bundleFolderForTesting;
    }
    // The program itself, not a library that might hold this code.
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length n.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    // "/opt/app/bin/updater" gives "/opt/app/bin".
    return GetParentFolder(std::string(path, static_cast<std::size_t>(n)));
}
} // namespace

std::string MainBundleResourcePath(const std::string& name)
{
    const std::string folder = MainBundleFolder();
    if (folder.empty() || name.empty())
        return {};
    // Folder "/opt/app/bin" and name "icon.png" give "/opt/app/bin/Resources/icon.png".
    const std::string path = folder + "/" + kBundleResourcesFolder + "/" + name;
    struct stat info
    {
    };
    // The length test comes before stat; stat only proves that something exists at the path, a
    // folder included.
    if (path.size() > kMaxResourcePathBytes || ::stat(path.c_str(), &info) != 0)
        return {};
    return path;
}

void SetMainBundleFolderForTesting(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(bundleFolderMutex);
    // Uses the same mutex as MainBundleFolder, so a test may set this while another thread
    // resolves paths.
    bundleFolderForTesting = folder;
}

std::string Resources::CollapseDotSegments(const std::string& path)
{
    std::string result = path;
    std::string::size_type from = 0;
    while ((from = result.find("/./", from)) != std::string::npos)
    {
        // Three characters become one slash, and the search then steps past that slash:
        // "/usr/./lib" becomes "/usr/lib".
        result.replace(from, 3, "/");
        from += 1;
    }
    return result;
}

std::string Resources::ProductNameFromImagePath(const std::string& imagePath)
{
    auto slash = imagePath.rfind('/');
    // "/usr/lib/libfoo.so.1" gives the file name "libfoo.so.1", which the last dot cuts to
    // "libfoo.so"; a name without a dot is kept whole.
    std::string fileName = slash == std::string::npos ? imagePath : imagePath.substr(slash + 1);
    auto dot = fileName.rfind('.');
    std::string name = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    // A file name equal to kRenamedProduct is reported as kRenamedProductNewName, so both binaries
    // share one product name.
    if (name == kRenamedProduct)
        name = kRenamedProductNewName;
    return name;
}

Resources::Resources()
{
    // Index 0 is always in range, so the ignored return value is always true.
    GetSpecialFolder(kFolderProgramData, programDataPath);
    // Logged before trimming, so the log shows the trailing slash while the stored path has lost
    // it.
    CLog::GetInstance()->Log(kCategory, LogLevel::Info, "[CONF] ProgramData Path : ", programDataPath);
    TrimTrailingSeparators(programDataPath);

    std::string image = GetDyLibFullPath();
    CLog::GetInstance()->Log(kCategory, LogLevel::Notice, "[CONF] GetDyLibFullPath filename:", image);
    // With no image path, productName stays empty.
    if (image.empty())
    {
        CLog::GetInstance()->Log(kCategory, LogLevel::Notice,
                                 "[CONF] DyLibFullPath not found - Path : ", image);
        return;
    }
    productName = ProductNameFromImagePath(image);
    CLog::GetInstance()->Log(kCategory, LogLevel::Notice, "[CONF] productname:", productName);
}

Resources::~Resources() = default;

std::string Resources::GetResourcesFolder() const
{
    // The copy is returned even when empty, after the error is logged.
    if (resourcesFolder.empty())
        CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Resources Folder not yet defined");
    return resourcesFolder;
}

} // namespace Velmora
