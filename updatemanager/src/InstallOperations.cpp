#include "updatemanager/src/InstallOperations.h"

#include "basictools/CLog.h"
#include "ipc/PrivilegedHelper.h"
#include "platform/Process.h"
#include "platform/SafeFile.h"
#include "updatemanager/src/Installer.h"
#include "updatemanager/src/ToolPaths.h"
#include "updatemanager/src/ZipDirectory.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kCategory = "install";

std::mutex seamsMutex;
InstallSeams seams;

InstallSeams CurrentSeams()
{
    std::lock_guard<std::mutex> lock(seamsMutex);
    return seams;
}

std::string Setting(const std::string& redirected, const char* builtIn)
{
    return redirected.empty() ? std::string(builtIn) : redirected;
}

std::string HdiutilPath()
{
    return Setting(CurrentSeams().hdiutilPath, kToolPaths.hdiutil);
}
std::string OpenPath()
{
    return Setting(CurrentSeams().openPath, kToolPaths.open);
}
std::string InstallerPath()
{
    return Setting(CurrentSeams().installerPath, kToolPaths.installer);
}

// Anything at all at the path, a dangling symbolic link included. Errors other than "not there"
// throw.
bool AnythingAt(const std::string& path)
{
    return fs::exists(fs::symlink_status(path));
}

// Whether a volume is mounted at the path: a mount point lies on another device than its parent
// folder. Not following a symbolic link at the path.
bool IsMountPoint(const std::string& path)
{
    struct stat self;
    struct stat parent;
    if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
        return false;
    const std::string parentPath = fs::path(path).parent_path().string();
    if (::stat(parentPath.empty() ? "." : parentPath.c_str(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Runs a local command, saying why when it could not even be started.
int RunLocal(const std::string& program, const std::vector<std::string>& arguments)
{
    std::string startError;
    int result = Platform::RunProcess(program, arguments, &startError);
    if (!startError.empty())
        CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Cannot start ", startError);
    return result;
}

// The build-time program path is written as it stands when the shell would read it as one word
// anyway, and quoted otherwise (a build folder may contain blanks).
std::string ProgramWord(const std::string& program)
{
    for (char c : program)
    {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::strchr("/._+-", c) != nullptr;
        if (!plain)
            return QuoteForShell(program);
    }
    return program;
}

// ---- Zip archives -------------------------------------------------------------------------------

constexpr std::size_t kArchiveReadBufferSize = 256 * 1024;

// Collects the entries that Poco refused (names leading out of the destination) or could not
// extract completely (corrupt data, write errors).
struct EntryErrors
{
    std::string archive;
    std::set<std::string> refused;

    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& error)
    {
        refused.insert(error.first.getFileName());
        CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Cannot extract ",
                                 QuotedPath(error.first.getFileName()), " from ", QuotedPath(archive), ": ",
                                 error.second);
    }
};

// Gives an extracted regular file the permission bits the archive recorded for it. Without a
// symbolic link being followed: the path is only ever one that the extraction itself wrote.
// Returns 0 or the error number.
int RestoreMode(const std::string& path, mode_t mode)
{
    std::string problem;
    int error = 0;
    const Platform::FileHandle file =
        Platform::OpenRegularFile(path, Platform::OpenFor::Read, problem, 0, &error);
    if (!file.IsOpen())
        return error != 0 ? error : EINVAL;
    return Platform::SetPermissions(file.Get(), mode) ? 0 : errno;
}

// Bytes an unprivileged writer may still use on the file system of `folder`, or of its nearest
// existing parent when it does not exist yet (the extraction creates it). Empty when unknown.
std::optional<uint64_t> AvailableSpace(const std::string& folder)
{
    boost::system::error_code error;
    fs::path path = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), error);
    if (error)
        return std::nullopt;
    while (!fs::exists(path, error) && path.has_parent_path() && path != path.parent_path())
        path = path.parent_path();
    const fs::space_info space = fs::space(path, error);
    if (error)
        return std::nullopt;
    return static_cast<uint64_t>(space.available);
}

} // namespace

// ---- Paths and seams ---------------------------------------------------------------------------

std::string QuoteForShell(const std::string& value)
{
    std::string quoted = "'";
    for (char c : value)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string MountBase()
{
    return Setting(CurrentSeams().mountBase, kMountBase);
}

bool RunPrivilegedCommand(const std::string& command)
{
    InstallSeams current = CurrentSeams();
    if (current.runPrivileged)
        return current.runPrivileged(command);
    return IPC::RunPrivileged(command);
}

void SetInstallSeamsForTesting(const InstallSeams& replacement)
{
    std::lock_guard<std::mutex> lock(seamsMutex);
    seams = replacement;
}

void ResetInstallSeamsForTesting()
{
    SetInstallSeamsForTesting(InstallSeams{});
}

// ---- Operations --------------------------------------------------------------------------------

std::string UniquePath(const std::string& base)
{
    if (!AnythingAt(base))
        return base;
    for (unsigned long n = 1;; ++n)
    {
        std::string candidate = base + "-" + std::to_string(n);
        if (!AnythingAt(candidate))
            return candidate;
    }
}

bool MountImage(const std::string& imagePath, const std::string& mountPoint)
{
    CLog* log = CLog::GetInstance();
    log->Log(kCategory, LogLevel::Info, "Mounting installer.");
    try
    {
        if (!fs::is_regular_file(imagePath))
        {
            log->Log(kCategory, LogLevel::Error, QuotedPath(imagePath),
                     " is not a valid file and cannot be mounted");
            return false;
        }
        if (AnythingAt(mountPoint))
        {
            log->Log(kCategory, LogLevel::Error, "The target directory ", QuotedPath(mountPoint),
                     " already exists ");
            return false;
        }
        std::string program = HdiutilPath();
        std::vector<std::string> arguments{"attach", imagePath, "-mountpoint", mountPoint};
        log->Log(kCategory, LogLevel::Debug, program, " attach ", imagePath, " -mountpoint ", mountPoint);
        int result = RunLocal(program, arguments);
        log->Log(kCategory, LogLevel::Debug, "Returned ", result);
        if (result == 0 && AnythingAt(mountPoint))
        {
            log->Log(kCategory, LogLevel::Debug, QuotedPath(mountPoint), " has been succesfully mounted.");
            return true;
        }
        log->Log(kCategory, LogLevel::Error, "Failed to mount ", QuotedPath(mountPoint), " (returned ",
                 result, ")");
        return false;
    }
    catch (const fs::filesystem_error& e)
    {
        log->Log(kCategory, LogLevel::Error, "Failed to mount volume for installer: ", e.what());
        return false;
    }
}

void UnmountImage(const std::string& mountPoint)
{
    CLog* log = CLog::GetInstance();
    try
    {
        if (!AnythingAt(mountPoint))
        {
            log->Log(kCategory, LogLevel::Error, "Cannot unmount ", QuotedPath(mountPoint),
                     " because the directory does not exist");
            return;
        }
        int result = RunLocal("umount", {"-f", mountPoint});
        if (result != 0 && IsMountPoint(mountPoint))
        {
            // On Linux a forced unmount leaves a busy volume mounted (a process still has a file or
            // its working folder in it), and every later install would move on to the next numbered
            // mount point. Detached lazily, the mount point is free at once and the volume goes when
            // its last user lets go.
            log->Log(kCategory, LogLevel::Warning, "Forced unmount of ", QuotedPath(mountPoint),
                     " failed (returned ", result, "): detaching it lazily");
            result = RunLocal("umount", {"-l", mountPoint});
        }
        if (result == 0)
        {
            // macOS removes a volume's folder under /Volumes with the volume; Linux leaves the empty
            // folder behind, which would push every later mount to the next numbered variant. Only
            // an empty folder that is no longer a mount point can be removed.
            boost::system::error_code ignored;
            fs::remove(mountPoint, ignored);
        }
        if (result == 0 && !AnythingAt(mountPoint))
            log->Log(kCategory, LogLevel::Debug, QuotedPath(mountPoint), " unmounted succesfully");
        else
            log->Log(kCategory, LogLevel::Error, "Could not unmount ", QuotedPath(mountPoint), " (returned ",
                     result, ")");
    }
    catch (const fs::filesystem_error& e)
    {
        log->Log(kCategory, LogLevel::Error, "Failed to unmount", QuotedPath(mountPoint), ": ", e.what());
    }
}

std::string FindFileWithExtension(const std::string& directory, const std::string& extension)
{
    CLog* log = CLog::GetInstance();
    try
    {
        if (!fs::exists(directory))
            return {};
        for (fs::directory_iterator it(directory), end; it != end; ++it)
        {
            // By the entry's own status: a symbolic link inside an image can point at any file
            // of the machine, which would then be installed as root.
            if (!fs::is_regular_file(it->symlink_status()))
                continue;
            std::string path = it->path().string();
            size_t dot = path.rfind('.');
            bool has = dot != std::string::npos && path.compare(dot + 1, std::string::npos, extension) == 0;
            log->Log(kCategory, LogLevel::Debug, path, has ? " has " : " does not have ", " the extension ",
                     extension);
            if (has)
                return path;
        }
    }
    catch (const fs::filesystem_error& e)
    {
        log->Log("update_manager", LogLevel::Error, "Error when trying to find file with extension ",
                 extension, " in directory ", QuotedPath(directory), " : ", e.what());
    }
    return {};
}

bool ExtractArchive(const Installer& installer, const std::string& archivePath)
{
    CLog* log = CLog::GetInstance();
    std::string destination = installer.ExtractDir();
    if (destination.empty())
        destination = fs::path(archivePath).parent_path().string();

    // The zip reader asks for entry data a few kilobytes at a time; through a large buffer that is
    // a few system calls per megabyte instead of a hundred and more.
    std::vector<char> readBuffer(kArchiveReadBufferSize);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(readBuffer.data(), static_cast<std::streamsize>(readBuffer.size()));
    in.open(archivePath, std::ios::binary);
    if (!in)
        return false;

    // An archive can declare more than any destination holds, or more entries than its directory
    // could reasonably list: refused before anything is read in full or written.
    std::optional<uint64_t> count = ReadZipEntryCount(in);
    if (count && *count > kMaxArchiveEntries)
    {
        log->Log(kCategory, LogLevel::Error, QuotedPath(archivePath), " declares ", *count,
                 " entries, more than ", kMaxArchiveEntries, ": not extracted");
        return false;
    }
    std::optional<std::vector<ZipDirectoryEntry>> entries = ReadZipDirectory(in);
    if (!entries)
    {
        log->Log(kCategory, LogLevel::Error, QuotedPath(archivePath), " is not a complete zip archive");
        return false;
    }
    uint64_t declared = 0;
    for (const ZipDirectoryEntry& entry : *entries)
        declared =
            entry.uncompressedSize > UINT64_MAX - declared ? UINT64_MAX : declared + entry.uncompressedSize;
    if (std::optional<uint64_t> available = AvailableSpace(destination); available && declared > *available)
    {
        log->Log(kCategory, LogLevel::Error, QuotedPath(archivePath), " unpacks to ", declared,
                 " bytes, more than the ", *available, " bytes free in ", QuotedPath(destination),
                 ": not extracted");
        return false;
    }

    in.clear();
    in.seekg(0);
    EntryErrors errors{archivePath, {}};
    std::map<std::string, Poco::Path> extracted;
    try
    {
        Poco::Zip::Decompress decompress(in, Poco::Path(destination));
        // Poco refuses entries whose names lead out of the destination, and drops files it could
        // not write completely, without throwing: it only says so through this event.
        decompress.EError +=
            Poco::Delegate<EntryErrors, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>>(
                &errors, &EntryErrors::OnError);
        decompress.decompressAllFiles();
        decompress.EError -=
            Poco::Delegate<EntryErrors, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>>(
                &errors, &EntryErrors::OnError);
        extracted = decompress.mapping();
    }
    catch (const Poco::Exception& e)
    {
        log->Log(kCategory, LogLevel::Error, "Failed to extract ", QuotedPath(archivePath), ": ",
                 e.displayText());
        return false;
    }
    catch (const std::exception& e)
    {
        log->Log(kCategory, LogLevel::Error, "Failed to extract ", QuotedPath(archivePath), ": ", e.what());
        return false;
    }
    if (!errors.refused.empty())
        return false;

    // Every file the directory lists must have been written, and written with the permission bits
    // the archive stored for it (Poco 1.11 writes every file 0644, so programs would lose their
    // executable bits).
    bool complete = true;
    for (const ZipDirectoryEntry& entry : *entries)
    {
        bool fromUnix = entry.hostSystem == kZipHostUnix || entry.hostSystem == kZipHostOsx;
        mode_t mode = static_cast<mode_t>(entry.externalAttributes >> 16);
        if (entry.name.empty() || entry.name.back() == '/' || (fromUnix && S_ISDIR(mode)))
            continue;
        auto found = extracted.find(entry.name);
        if (found == extracted.end())
        {
            log->Log(kCategory, LogLevel::Error, "Cannot extract ", QuotedPath(entry.name), " from ",
                     QuotedPath(archivePath), ": not found in the archive's data");
            complete = false;
            continue;
        }
        if (!fromUnix || !S_ISREG(mode) || (mode & 0777) == 0)
            continue;
        std::string path = Poco::Path(Poco::Path(destination).makeDirectory(), found->second).toString();
        if (int error = RestoreMode(path, mode & 0777))
        {
            log->Log(kCategory, LogLevel::Error, "Cannot set the permissions of ", QuotedPath(path), ": ",
                     std::strerror(error));
            complete = false;
        }
    }
    return complete;
}

bool RunPackage(const std::string& path, bool silent)
{
    CLog::GetInstance()->Log(kCategory, LogLevel::Info, "Open", silent ? " silent" : "", " installer ", path);
    if (silent)
    {
        std::string command;
        // The package installer runs as root but with the user's home folder.
        if (const char* home = std::getenv("HOME"))
            command = "HOME=" + QuoteForShell(home) + " ";
        command += ProgramWord(InstallerPath()) + " -verboseR -target / -pkg " + QuoteForShell(path);
        return RunPrivilegedCommand(command);
    }
    // Whatever the user does in the opened application counts as done.
    RunLocal(OpenPath(), {"-W", path});
    return true;
}

} // namespace Velmora::UpdateManager
