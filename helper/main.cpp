// com.Velmora.InstallHelper: the privileged install helper (see InstallHelper.h).
//
//   com.Velmora.InstallHelper [--socket-folder FOLDER]
//
// Runs as root until SIGTERM, SIGINT or SIGHUP. --socket-folder puts the service's socket into
// another folder than /run/velmora (tests run their own helper that way); the folder must belong
// to root and be writable by nobody else, like the default one.
#include "helper/InstallHelper.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Velmora;

namespace
{

std::string SelfFolder()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    std::string self(path, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

} // namespace

int main(int argc, char** argv)
{
    std::string socketFolder;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--socket-folder") == 0 && i + 1 < argc)
            socketFolder = argv[++i];
        else
        {
            Helper::LogLine(std::string("usage: ") + argv[0] + " [--socket-folder FOLDER]");
            return 2;
        }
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

    const std::string folder = SelfFolder();
    if (folder.empty())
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

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0)
    {
    }
    Helper::LogLine(std::string("stopping on ") + strsignal(signal));
    listener->Stop();
    return 0;
}
