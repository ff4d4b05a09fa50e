// installer -verboseR -target / -pkg PACKAGE
//
// Installs a Debian package (the ".pkg" of a disk image is a .deb file here) with dpkg and exits
// with dpkg's status. Only the running system ("/") can be a target. The privileged helper runs
// this as root for the updater.
#include "platform/Process.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>

namespace
{

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Run as root: a fixed program, never one found through the search path.
constexpr const char* kDpkg = "/usr/bin/dpkg";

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
