// installer -verboseR -target / -pkg PACKAGE
//
// Installs a Debian package (the ".pkg" of a disk image is a .deb file here) with dpkg and exits
// with dpkg's status. Only the running system ("/") can be a target. The privileged helper runs
// this as root for the updater.
#include "platform/Process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Run as root: a fixed program, never one found through the search path.
constexpr const char* kDpkg = "/usr/bin/dpkg";

// dpkg refuses to run at once while another package tool (apt, unattended upgrades, another
// install) holds its frontend lock. Like apt, wait for that lock, hold it, and tell dpkg so.
constexpr const char* kFrontendLock = "/var/lib/dpkg/lock-frontend";
constexpr auto kLockWait = std::chrono::minutes(10);

// The open lock file (kept open for the life of the process), or -1 with a message.
int TakeFrontendLock()
{
    int fd = open(kFrontendLock, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
    {
        std::cerr << "installer: cannot open " << kFrontendLock << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    auto deadline = std::chrono::steady_clock::now() + kLockWait;
    bool told = false;
    while (fcntl(fd, F_SETLK, &lock) != 0)
    {
        if ((errno != EACCES && errno != EAGAIN) || std::chrono::steady_clock::now() > deadline)
        {
            std::cerr << "installer: cannot take " << kFrontendLock << ": " << std::strerror(errno) << "\n";
            close(fd);
            return -1;
        }
        if (!told)
            std::cout << "installer: waiting for another package installation to finish\n" << std::flush;
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return fd;
}

int Usage()
{
    std::cerr << "usage: installer [-verbose | -verboseR] -target / -pkg PACKAGE\n";
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    std::string target;
    std::string package;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "-verboseR" || arg == "-verbose")
            continue; // dpkg reports its progress anyway
        if (arg == "-target" && i + 1 < argc)
            target = argv[++i];
        else if (arg == "-pkg" && i + 1 < argc)
            package = argv[++i];
        else
            return Usage();
    }
    if (target.empty() || package.empty())
        return Usage();
    if (target != "/")
    {
        std::cerr << "installer: the target " << target
                  << " is refused: packages can only be installed on /\n";
        return kExitUsage;
    }
    struct stat st;
    if (stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        std::cerr << "installer: " << package << " is not a package file\n";
        return kExitFailed;
    }
    // Absolute, so that dpkg cannot take the path for an option.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(package, error);
    if (error)
    {
        std::cerr << "installer: " << package << ": " << error.message() << "\n";
        return kExitFailed;
    }
    if (TakeFrontendLock() < 0)
        return kExitFailed;
    setenv("DPKG_FRONTEND_LOCKED", "1", 1);
    std::cout << "installer: installing " << absolute.string() << "\n" << std::flush;
    std::string startError;
    int status = Velmora::Platform::RunProcess(kDpkg, {"--install", absolute.string()}, &startError);
    if (!startError.empty())
    {
        std::cerr << "installer: cannot start " << startError << "\n";
        return kExitFailed;
    }
    return Velmora::Platform::ExitCodeOf(status);
}
