// hdiutil attach IMAGE -mountpoint DIR
//
// Attaches a file-system image (ext2/3/4, squashfs, ISO 9660, UDF) read-only at DIR, creating DIR.
// As root it is a loop mount through mount(8), with nosuid and nodev: the image comes from a
// download and must not bring set-user-id programs or device nodes into the system. Without root
// it uses a FUSE mounter for the image's type when one is installed (squashfuse, fuse2fs,
// fuseiso). It exits 0 only when DIR really is a mount point afterwards; on failure it removes DIR
// again if it created it.
#include "platform/Process.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the image could not be attached
constexpr int kExitUsage = 2;  // the command line is not understood

// Programs run as root are taken from fixed places, never from the search path.
constexpr std::array<const char*, 2> kMountPrograms{"/usr/bin/mount", "/bin/mount"};

int Usage()
{
    std::cerr << "usage: hdiutil attach IMAGE -mountpoint DIR\n";
    return kExitUsage;
}

struct FileSystem
{
    const char* mountType;   // for mount -t
    const char* fuseMounter; // FUSE program for users without root, or null
};

// The file system inside the image, from its signature. Only these types are mounted: every other
// kernel file-system driver stays away from downloaded data.
std::optional<FileSystem> DetectFileSystem(const std::string& image)
{
    std::ifstream in(image, std::ios::binary);
    auto bytesAt = [&in](std::streamoff offset, size_t count)
    {
        std::string bytes(count, '\0');
        in.clear();
        in.seekg(offset);
        in.read(bytes.data(), static_cast<std::streamsize>(count));
        return in.gcount() == static_cast<std::streamsize>(count) ? bytes : std::string();
    };
    if (!in)
        return std::nullopt;
    if (bytesAt(0, 4) == "hsqs")
        return FileSystem{"squashfs", "squashfuse"};
    if (bytesAt(1080, 2) == std::string("\x53\xEF", 2))
        return FileSystem{"ext4", "fuse2fs"};
    // UDF and ISO 9660 volume descriptors start at sector 16 (2048-byte sectors); a UDF disc may
    // carry an ISO 9660 bridge, so look for UDF's "NSR0x" first.
    for (int sector = 16; sector < 32; ++sector)
    {
        std::string id = bytesAt(sector * 2048 + 1, 5);
        if (id == "NSR02" || id == "NSR03")
            return FileSystem{"udf", nullptr};
    }
    if (bytesAt(16 * 2048 + 1, 5) == "CD001")
        return FileSystem{"iso9660", "fuseiso"};
    return std::nullopt;
}

// An executable file of that name in the search path.
std::string FindInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size())
    {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty())
        {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

// A mount point lies on another device than its parent folder. (FUSE mounters may report success
// without having mounted anything, so the result is checked this way.)
bool IsMountPoint(const fs::path& dir)
{
    struct stat self, parent;
    if (stat(dir.c_str(), &self) != 0 || stat(dir.parent_path().c_str(), &parent) != 0)
        return false;
    return S_ISDIR(self.st_mode) && self.st_dev != parent.st_dev;
}

int Attach(const fs::path& image, const fs::path& mountPoint)
{
    struct stat st;
    if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        std::cerr << "hdiutil: attach failed - " << image.string() << " is not a file\n";
        return kExitFailed;
    }
    std::optional<FileSystem> fileSystem = DetectFileSystem(image);
    if (!fileSystem)
    {
        std::cerr << "hdiutil: attach failed - " << image.string()
                  << " is not an image of a supported file system (ext2/3/4, squashfs, ISO 9660, UDF)\n";
        return kExitFailed;
    }

    std::vector<std::string> command;
    if (geteuid() == 0)
    {
        for (const char* program : kMountPrograms)
        {
            if (access(program, X_OK) == 0)
            {
                command = {program,
                           "-t",
                           fileSystem->mountType,
                           "-o",
                           "loop,ro,nosuid,nodev",
                           image.string(),
                           mountPoint.string()};
                break;
            }
        }
        if (command.empty())
        {
            std::cerr << "hdiutil: attach failed - mount(8) is not installed\n";
            return kExitFailed;
        }
    }
    else
    {
        std::string mounter = fileSystem->fuseMounter ? FindInPath(fileSystem->fuseMounter) : std::string();
        if (mounter.empty())
        {
            std::cerr << "hdiutil: attach failed - mounting a " << fileSystem->mountType
                      << " image needs root rights or a FUSE mounter (squashfuse, fuse2fs, fuseiso) for it\n";
            return kExitFailed;
        }
        command = {mounter, "-o", "ro,nosuid,nodev", image.string(), mountPoint.string()};
    }

    std::error_code error;
    bool created = !fs::exists(fs::symlink_status(mountPoint, error));
    fs::create_directories(mountPoint, error);
    if (error)
    {
        std::cerr << "hdiutil: attach failed - cannot create " << mountPoint.string() << ": "
                  << error.message() << "\n";
        return kExitFailed;
    }

    std::string startError;
    std::vector<std::string> arguments(command.begin() + 1, command.end());
    int status = Velmora::Platform::RunProcess(command.front(), arguments, &startError);
    if (status == 0 && IsMountPoint(mountPoint))
    {
        std::cout << image.string() << "\t" << fileSystem->mountType << "\t" << mountPoint.string() << "\n";
        return kExitOk;
    }
    if (!startError.empty())
        std::cerr << "hdiutil: cannot start " << startError << "\n";
    std::cerr << "hdiutil: attach failed - " << command.front() << " did not mount " << image.string()
              << " at " << mountPoint.string() << " (exit code " << Velmora::Platform::ExitCodeOf(status)
              << ")\n";
    if (created)
        fs::remove(mountPoint, error); // only an empty folder goes
    return kExitFailed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "attach") != 0)
        return Usage();
    std::string image;
    std::string mountPoint;
    for (int i = 2; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "-mountpoint" && i + 1 < argc)
            mountPoint = argv[++i];
        else if (!arg.empty() && arg[0] == '-')
            return Usage();
        else if (image.empty())
            image = arg;
        else
            return Usage();
    }
    if (image.empty() || mountPoint.empty())
        return Usage();
    // Absolute paths: neither can then be read as an option of the mounter.
    std::error_code error;
    fs::path absoluteImage = fs::absolute(image, error);
    fs::path absoluteMountPoint = fs::absolute(mountPoint, error);
    if (error)
    {
        std::cerr << "hdiutil: attach failed - " << error.message() << "\n";
        return kExitFailed;
    }
    absoluteMountPoint = absoluteMountPoint.lexically_normal();
    if (!absoluteMountPoint.has_filename() && absoluteMountPoint.has_parent_path())
        absoluteMountPoint = absoluteMountPoint.parent_path(); // "DIR/" names DIR
    return Attach(absoluteImage.lexically_normal(), absoluteMountPoint);
}
