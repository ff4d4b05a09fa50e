// com.Velmora.InstallHelper: the privileged install helper (see InstallHelper.h).
//
//   com.Velmora.InstallHelper [--socket-folder FOLDER] [--ready-fd FD]
//   com.Velmora.InstallHelper --bless --client EXECUTABLE --client-uid UID
//                             [--folder FOLDER] [--socket-folder FOLDER]
//   com.Velmora.InstallHelper --remove [--folder FOLDER] [--socket-folder FOLDER]
//
// The first form runs as root until SIGTERM, SIGINT or SIGHUP. --socket-folder puts the service's
// socket into another folder than /run/velmora (tests run their own helper that way); the folder
// must belong to root and be writable by nobody else, like the default one. With --ready-fd it
// writes one byte to that descriptor, and closes it, once it listens.
//
// --bless installs this program (with the property list beside it, InstallHelper-Info.plist) as
// the root daemon that serves
// EXECUTABLE run by UID, replacing a running helper (platform/HelperBlessing.h): an updater that
// is not root runs it so through pkexec. --remove stops the installed helper and removes it.
// Both run as root only; --folder names the helper folder (default /usr/local/libexec/velmora).
#include "helper/InstallHelper.h"
#include "platform/HelperBlessing.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Velmora;

namespace
{

std::string SelfPath()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    std::string self(path, static_cast<size_t>(n));
    return self;
}

int Usage(const char* program)
{
    Helper::LogLine(
        std::string("usage: ") + program +
        " [--socket-folder FOLDER] [--ready-fd FD] | --bless --client EXECUTABLE"
        " --client-uid UID [--folder FOLDER] [--socket-folder FOLDER] | --remove [--folder FOLDER]"
        " [--socket-folder FOLDER]");
    return 2;
}

// The administrative modes: they do their work and end, as root only.
int Administer(bool bless, const Platform::BlessRequest& request, const std::string& folder,
               const std::string& socketFolder)
{
    if (geteuid() != 0)
    {
        Helper::LogLine("blessing and removing the helper need root");
        return 1;
    }
    std::string error;
    const bool done = bless ? Platform::InstallHelperAsRoot(request, folder, socketFolder, error)
                            : Platform::RemoveHelper(request.label, folder, socketFolder, error);
    if (!done)
    {
        Helper::LogLine((bless ? "blessing failed: " : "removal failed: ") + error);
        return 1;
    }
    Helper::LogLine(bless ? "blessed for " + request.clientExecutable + " (uid " +
                                std::to_string(request.clientUid) + ")"
                          : std::string("removed"));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string socketFolder;
    std::string helperFolder;
    int readyFd = -1;
    bool bless = false;
    bool remove = false;
    bool haveUid = false;
    Platform::BlessRequest request;
    request.label = Helper::kServiceName;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--bless")
            bless = true;
        else if (option == "--remove")
            remove = true;
        else if (!hasValue)
            return Usage(argv[0]);
        else if (option == "--socket-folder")
            socketFolder = argv[++i];
        else if (option == "--folder")
            helperFolder = argv[++i];
        else if (option == "--client")
            request.clientExecutable = argv[++i];
        else if (option == "--client-uid")
        {
            char* end = nullptr;
            errno = 0;
            const unsigned long uid = std::strtoul(argv[++i], &end, 10);
            haveUid = errno == 0 && end && *end == '\0' && argv[i][0] >= '0' && argv[i][0] <= '9' &&
                      uid <= static_cast<unsigned long>(static_cast<uid_t>(-1) - 1);
            request.clientUid = static_cast<uid_t>(uid);
        }
        else if (option == "--ready-fd")
            readyFd = std::atoi(argv[++i]);
        else
            return Usage(argv[0]);
    }
    if (bless && remove)
        return Usage(argv[0]);
    if (bless || remove)
    {
        if (bless && (!haveUid || request.clientExecutable.empty()))
            return Usage(argv[0]);
        std::signal(SIGPIPE, SIG_IGN);
        umask(022);
        // Only what the bundle carries is installed: this program and the property list beside it.
        request.helperProgram = SelfPath();
        request.helperPlist = request.helperProgram.substr(0, request.helperProgram.rfind('/') + 1) +
                              Platform::kInstalledPlistName;
        return Administer(bless, request, helperFolder, socketFolder);
    }

    // Stop signals are taken by sigwait below; every thread started from here on blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    umask(022);

    const std::string self = SelfPath();
    const std::string folder = self.substr(0, self.rfind('/'));
    if (self.empty())
    {
        Helper::LogLine("cannot tell where the helper's executable is");
        return 1;
    }
    if (!socketFolder.empty())
        Platform::Xpc::SetPrivilegedFolderForTesting(socketFolder);

    std::string error;
    auto listener = Platform::Xpc::Listener::Create(Helper::kServiceName, true, error);
    if (!listener)
    {
        Helper::LogLine("cannot listen: " + error);
        return 1;
    }
    Helper::InstallHelper helper(HELPER_VERSION, folder + "/" + Helper::kAuthorizationFileName);
    listener->Start([&helper](const Platform::Xpc::PeerCredentials& peer) { return helper.Accept(peer); },
                    [&helper](Platform::Xpc::Peer& peer, const Platform::Xpc::Message& message)
                    { helper.Handle(peer, message); });
    Helper::LogLine("version " + std::string(HELPER_VERSION) + " listening on " + listener->Path());
    if (readyFd >= 0)
    {
        const char byte = 1;
        if (write(readyFd, &byte, 1) != 1)
            Helper::LogLine("cannot tell the starter that the helper listens");
        close(readyFd);
    }

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0)
    {
    }
    Helper::LogLine(std::string("stopping on ") + strsignal(signal));
    listener->Stop();
    return 0;
}
