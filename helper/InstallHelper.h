#pragma once

#include "platform/Xpc.h"

#include <mutex>
#include <string>
#include <sys/types.h>

// The privileged install helper: a root daemon that answers the updater's requests on the
// privileged service "com.Velmora.InstallHelper":
//   "GETVERSION"     -> its version (three or four numbers without leading zeros)
//   "run " + command -> runs the command line with /bin/sh -c as root; "ok" when it exits with 0,
//                       another text otherwise
// Requests and replies are dictionaries whose "message" entry holds the text as data.
//
// It serves only the updater that blessed it. Blessing writes the authorisation record, a file
// beside the helper's executable (kAuthorizationFileName) that root owns and only root can write,
// in a folder of the same kind, with two lines:
//   executable=<absolute path of the updater's executable>
//   uid=<number of the user who blessed it>
// A peer is served when the kernel reports that it runs that executable, as that user or as root.
// The record is read again for each connection, so a new blessing takes effect at once.
namespace Velmora::Helper
{

inline constexpr const char* kServiceName = "com.Velmora.InstallHelper";
inline constexpr const char* kAuthorizationFileName = "com.Velmora.InstallHelper.authorized";
inline constexpr const char* kGetVersionRequest = "GETVERSION";
inline constexpr const char* kRunRequestPrefix = "run ";
inline constexpr const char* kSuccessReply = "ok";
// Commands run with this search path and nothing else in their environment.
inline constexpr const char* kCommandPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct AuthorizedClient
{
    std::string executable;
    uid_t uid = 0;
};

// Reads the authorisation record; false with the reason when it is missing, not root's only or
// not well formed.
bool ReadAuthorization(const std::string& path, AuthorizedClient& client, std::string& reason);

// Runs `command` as one argument of /bin/sh -c, with only kCommandPath in the environment, standard
// input from /dev/null, standard output and error to the helper's standard error, in "/". Returns
// "ok" for exit status 0, otherwise what happened.
std::string RunCommand(const std::string& command);

// A line to standard error, in one write so that the lines of several peers never mix.
void LogLine(const std::string& line);

// Threads: Accept runs on the listener's accepting thread; Handle on each peer's own thread. Run
// requests are served one at a time across peers; version requests are answered at once.
class InstallHelper
{
public:
    InstallHelper(std::string version, std::string authorizationPath);

    // The listener's filter: decides on a peer before anything is read from it, and logs a refusal.
    bool Accept(const Platform::Xpc::PeerCredentials& peer);
    // The listener's message handler.
    void Handle(Platform::Xpc::Peer& peer, const Platform::Xpc::Message& message);

private:
    const std::string version;
    const std::string authorizationPath;
    std::mutex runMutex;
};

} // namespace Velmora::Helper
