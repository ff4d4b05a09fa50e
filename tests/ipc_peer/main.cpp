// A peer of the install helper for its tests, run as whatever user and from whatever path the test
// needs:
//   ipc_peer --folder DIR --request TEXT [--timeout MS]   prints "code=N\nreply=TEXT\n"
//   ipc_peer --folder DIR --oversized                     announces a frame above the limit and
//                                                         prints "closed" once the helper hangs up
#include "ipc/IPCClient.h"
#include "platform/Xpc.h"
#include "platform/XpcWire.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Velmora;

namespace
{

int Oversized()
{
    const std::string path = Platform::Xpc::EndpointPath("com.Velmora.InstallHelper", true);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        std::cout << "no connection\n";
        return 1;
    }
    const uint32_t length = Platform::Xpc::Wire::kMaxFrameBody + 1;
    unsigned char header[4];
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<unsigned char>(length >> (8 * i));
    if (send(s, header, sizeof header, MSG_NOSIGNAL) != sizeof header)
    {
        std::cout << "closed\n";
        return 0;
    }
    pollfd fd{s, POLLIN, 0};
    char byte;
    const bool closed = poll(&fd, 1, 10000) == 1 && recv(s, &byte, 1, 0) <= 0;
    std::cout << (closed ? "closed" : "open") << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder;
    std::string request;
    bool oversized = false;
    uint32_t timeout = 10000;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--folder" && i + 1 < argc)
            folder = argv[++i];
        else if (option == "--request" && i + 1 < argc)
            request = argv[++i];
        else if (option == "--timeout" && i + 1 < argc)
            timeout = static_cast<uint32_t>(std::stoul(argv[++i]));
        else if (option == "--oversized")
            oversized = true;
        else
        {
            std::cerr << "usage: ipc_peer --folder DIR (--request TEXT [--timeout MS] | --oversized)\n";
            return 2;
        }
    }
    Platform::Xpc::SetPrivilegedFolderForTesting(folder);
    if (oversized)
        return Oversized();

    IPC::IPCClient client("updater", "InstallHelper", IPC::kTransportXPC, nullptr, timeout, true, true);
    std::string reply;
    IPC::IPCErrorCode code = client.SendWithReply(request, true);
    if (!code.IsError())
        code = client.WaitReply(reply);
    std::cout << "code=" << code.Code() << "\nreply=" << reply << "\n";
    return 0;
}
