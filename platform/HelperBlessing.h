#pragma once

#include <string>
#include <sys/types.h>

// Blessing a privileged helper: installing the helper program that the updater carries in its
// bundle as a root daemon, in place of the system's privileged-helper blessing.
//
// Blessing needs an administrator. A process running as root blesses directly; any other process
// asks through pkexec (polkit's administrator prompt), which runs the bundle's helper program as
// root in its blessing mode (`<helper> --bless ...`, see helper/main.cpp). A refused or cancelled
// prompt, or no way to ask at all (no polkit agent or daemon), fails the blessing.
//
// Blessing, as root:
//  1. copies the helper program and its property list from the bundle into the helper folder
//     (default kDefaultHelperFolder), which is made root's and writable by root only;
//  2. writes, in one step (a file renamed into place), the authorisation record beside the
//     program: which updater executable the helper serves and for which user
//     ("executable=<path>\nuid=<n>\n");
//  3. stops a helper that still serves the service's endpoint (SIGTERM: it finishes a running
//     command first);
//  4. starts the new helper as a root daemon: a systemd service where systemd runs, otherwise a
//     process detached from the caller (its own session, standard error to the helper's log file);
//  5. returns once the new helper listens on its endpoint.
//
// Threads: any thread may call these; each call blocks until it is done.
namespace Velmora::Platform
{

inline constexpr const char* kDefaultHelperFolder = "/usr/local/libexec/velmora";
// Where the systemd unit of a helper labelled L goes: <folder>/L.service.
inline constexpr const char* kSystemdUnitFolder = "/etc/systemd/system";
// Present when systemd manages the running system.
inline constexpr const char* kSystemdRunningMarker = "/run/systemd/system";
inline constexpr const char* kPkexecProgram = "/usr/bin/pkexec";
// The helper's log, as a daemon started without systemd: <folder>/<label>.log.
inline constexpr const char* kDefaultHelperLogFolder = "/var/log";
// The helper's property list: its name beside the program, in the bundle and in the helper folder.
inline constexpr const char* kInstalledPlistName = "InstallHelper-Info.plist";

struct BlessRequest
{
    std::string label;            // the helper's name: its program's file name and its service
    std::string helperProgram;    // the helper program in the bundle
    std::string helperPlist;      // its property list in the bundle (through pkexec: the one beside it)
    std::string clientExecutable; // the updater executable the helper is to serve
    uid_t clientUid = 0;          // the user it is to serve (root is always served)
};

// Blesses the helper (see above), asking for an administrator when this process is not root's.
// False with the reason in `error` when any step fails.
bool BlessHelper(const BlessRequest& request, std::string& error);

// The blessing itself, for a process that runs as root (BlessHelper, or the helper's blessing
// mode under pkexec). `helperFolder` and `socketFolder` empty: the defaults.
bool InstallHelperAsRoot(const BlessRequest& request, const std::string& helperFolder,
                         const std::string& socketFolder, std::string& error);

// Stops the helper serving the label's endpoint and removes what blessing installed (program,
// property list, record, systemd unit). As root only. True when nothing of it is left.
bool RemoveHelper(const std::string& label, const std::string& helperFolder, const std::string& socketFolder,
                  std::string& error);

// The process id of the root process that listens on the label's privileged endpoint; -1 when
// none does.
pid_t RunningHelperPid(const std::string& label, const std::string& socketFolder = {});

// The program this process runs (symbolic links resolved, as the helper sees its peers), and the
// user it runs for: who a blessing is made for.
std::string ThisExecutable();
uid_t ThisUser();

// The helper folder in use: kDefaultHelperFolder unless a test redirected it.
std::string HelperFolder();

// Test seam, not used by the program: installs helpers into `folder` instead of the default one
// (its log goes there too); empty restores the default. The privileged endpoint's folder follows
// the messaging layer's own seam (Xpc::SetPrivilegedFolderForTesting).
void SetHelperFolderForTesting(const std::string& folder);

} // namespace Velmora::Platform
