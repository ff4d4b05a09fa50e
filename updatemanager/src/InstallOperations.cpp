#include "updatemanager/src/InstallOperations.h"

#include "basictools/CLog.h"
#include "ipc/PrivilegedHelper.h"
#include "platform/Process.h"
#include "platform/SafeFile.h"
#include "updatemanager/src/Installer.h"
#include "updatemanager/src/ToolPaths.h"
#include "updatemanager/src/ZipDirectory.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Why a name may not be unpacked, in the words of Poco's decompressor, which applied this rule
// before: a name must not be absolute in Unix or Windows terms ("/x", "~/x", "\\x", "C:x"), must
// have no ".." element (between "/" or "\\" separators), and must not hide a NUL that would cut
// the path short.
std::string IllegalNameProblem(const std::string& name)
{
    const bool absolute =
        (!name.empty() && (name[0] == '/' || name[0] == '\\')) || name == "~" ||
        name.compare(0, 2, "~/") == 0 ||
        (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':');
    bool climbing = false;
    for (std::size_t start = 0; start <= name.size() && !climbing;)
    {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        climbing = name.compare(start, end - start, "..") == 0;
        start = end + 1;
    }
    if (absolute || climbing || name.find('\0') != std::string::npos)
        return "Exception: ZIP Exception: Illegal entry name: " + name;
    return {};
}

// The path an entry unpacks to: its name's elements below the destination, without empty and "."
// elements. Empty when nothing is left.
std::string EntryPath(const std::string& destination, const std::string& name)
{
    std::string relative;
    for (std::size_t start = 0; start <= name.size();)
    {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        const std::string element = name.substr(start, slash - start);
        if (!element.empty() && element != ".")
            relative += (relative.empty() ? "" : "/") + element;
        start = slash + 1;
    }
    if (relative.empty() || destination.empty())
        return relative;
    return destination + (destination.back() == '/' ? "" : "/") + relative;
}

// Files are written in pieces of this size although they are read in far larger blocks: the page
// cache sizes the pages it takes for a write by the write's length, and large ones are scarce where
// memory is fragmented or lent back to a hypervisor. On our 2-core machines a gigabyte written in
// 8 KiB pieces took about 1 s, in 256 KiB pieces 1.6 to 6.6 s, once recently freed memory had been
// used up (as it is by the time a downloaded release is unpacked).
constexpr std::size_t kWritePiece = 8 * 1024;

// One archive unpacked entry by entry, in the order of its directory. An entry that cannot be
// unpacked is logged and left out (a file written in part is removed), and the others go on.
class ArchiveExtraction
{
public:
    ArchiveExtraction(const std::string& archive, const std::string& destination, int fd)
        : archive(archive), destination(destination), reader(fd)
    {
    }

    // False when the entry was refused or could not be unpacked completely.
    bool Extract(const ZipDirectoryEntry& entry)
    {
        if (!seen.insert(entry.name).second)
            return Refuse(entry, "listed more than once");
        if (std::string problem = IllegalNameProblem(entry.name); !problem.empty())
            return Refuse(entry, problem);
        const std::string path = EntryPath(destination, entry.name);
        if (!entry.name.empty() && entry.name.back() == '/')
            return MakeFolder(entry, path.empty() ? destination : path);
        if (path.empty())
            return Refuse(entry, "Exception: ZIP Exception: Illegal entry name: " + entry.name);
        return ExtractFile(entry, path);
    }

private:
    bool Refuse(const ZipDirectoryEntry& entry, const std::string& why)
    {
        CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Cannot extract ", QuotedPath(entry.name),
                                 " from ", QuotedPath(archive), ": ", why);
        return false;
    }

    bool MakeFolder(const ZipDirectoryEntry& entry, const std::string& path)
    {
        if (path.empty() || path == madeFolder)
            return true;
        boost::system::error_code error;
        fs::create_directories(path, error);
        if (error)
            return Refuse(entry, error.message());
        madeFolder = path;
        return true;
    }

    bool ExtractFile(const ZipDirectoryEntry& entry, const std::string& path)
    {
        const std::string parent = fs::path(path).parent_path().string();
        if (!MakeFolder(entry, parent))
            return false;

        // The file is made at the first block, so that an entry found missing or unsupported
        // leaves nothing behind. It is never a symbolic link or a device planted at the path.
        Platform::FileHandle file;
        std::string writeProblem;
        bool modeSet = true;
        auto open = [&]
        {
            file = Platform::OpenRegularFile(path, Platform::OpenFor::WriteTruncate, writeProblem, 0666);
            if (!file.IsOpen())
                return false;
            modeSet = RestoreMode(entry, path, file.Get());
            return true;
        };
        auto write = [&](const char* data, std::size_t size)
        {
            if (!file.IsOpen() && !open())
                return false;
            for (std::size_t at = 0; at < size; at += kWritePiece)
                if (!Platform::WriteAll(file.Get(), data + at, std::min(kWritePiece, size - at),
                                        &writeProblem))
                    return false;
            return true;
        };
        const ZipEntryReader::CopyTarget copyTarget{[&] { return file.IsOpen() || open() ? file.Get() : -1; },
                                                    [&](int error) { writeProblem = std::strerror(error); }};
        const auto result = reader.Read(entry, write, &copyTarget);
        using Outcome = ZipEntryReader::Result::Outcome;
        std::string problem;
        switch (result.outcome)
        {
        case Outcome::Complete:
            if (!file.IsOpen() && !open())
                problem = writeProblem;
            else if (!file.Close())
                problem = std::strerror(errno);
            break;
        case Outcome::NotFound:
            problem = "not found in the archive's data";
            break;
        case Outcome::Unsupported:
            problem = result.why;
            break;
        case Outcome::Corrupt:
            problem = result.why + ". Corrupt file: " + path;
            break;
        case Outcome::Stopped:
            problem = writeProblem;
            break;
        }
        if (problem.empty())
            return modeSet;
        // A file that could not be written completely is not left looking like one that was.
        if (file.IsOpen())
        {
            file.Close();
            boost::system::error_code ignored;
            fs::remove(path, ignored);
        }
        return Refuse(entry, problem);
    }

    // Gives the file the permission bits the archive recorded for it (the owner's, group's and
    // others' bits only), when it recorded Unix ones for a regular file. Through the descriptor
    // just made, so that no path is looked up again.
    static bool RestoreMode(const ZipDirectoryEntry& entry, const std::string& path, int fd)
    {
        const bool fromUnix = entry.hostSystem == kZipHostUnix || entry.hostSystem == kZipHostOsx;
        const auto mode = static_cast<mode_t>(entry.externalAttributes >> 16);
        if (!fromUnix || !S_ISREG(mode) || (mode & 0777) == 0 || Platform::SetPermissions(fd, mode & 0777))
            return true;
        CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Cannot set the permissions of ",
                                 QuotedPath(path), ": ", std::strerror(errno));
        return false;
    }

    const std::string archive;
    const std::string destination;
    ZipEntryReader reader;
    std::set<std::string> seen;
    std::string madeFolder; // the last folder made (or found), so that its files need not ask again
};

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

    std::string problem;
    const Platform::FileHandle archive =
        Platform::OpenRegularFile(archivePath, Platform::OpenFor::Read, problem);
    if (!archive.IsOpen())
        return false;

    // An archive can declare more than any destination holds, or more entries than its directory
    // could reasonably list: refused before anything is read in full or written.
    std::optional<uint64_t> count = ReadZipEntryCount(archive.Get());
    if (count && *count > kMaxArchiveEntries)
    {
        log->Log(kCategory, LogLevel::Error, QuotedPath(archivePath), " declares ", *count,
                 " entries, more than ", kMaxArchiveEntries, ": not extracted");
        return false;
    }
    std::optional<std::vector<ZipDirectoryEntry>> entries = ReadZipDirectory(archive.Get());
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

    // Entries are read through the directory in large blocks, each checked against its declared
    // size and CRC-32 on the way to its file; no entry can write more than it declared.
    try
    {
        if (!destination.empty())
            fs::create_directories(destination);
        ArchiveExtraction extraction(archivePath, destination, archive.Get());
        bool complete = true;
        for (const ZipDirectoryEntry& entry : *entries)
            complete = extraction.Extract(entry) && complete;
        return complete;
    }
    catch (const std::exception& e)
    {
        log->Log(kCategory, LogLevel::Error, "Failed to extract ", QuotedPath(archivePath), ": ", e.what());
        return false;
    }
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
