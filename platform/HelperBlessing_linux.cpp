#include "platform/HelperBlessing.h"

#include "platform/Process.h"
#include "platform/SafeFile.h"
#include "platform/Xpc.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora::Platform
{

namespace
{

// A helper program is a few megabytes; anything far larger is not one of ours.
constexpr std::size_t kMaxProgramSize = 256 * 1024 * 1024;
constexpr std::size_t kMaxPlistSize = 1024 * 1024;
// A helper that is running a package installation finishes it before it stops.
constexpr auto kStopWait = std::chrono::minutes(10);
constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kPollStep = std::chrono::milliseconds(20);
// The daemon's whole environment: what it runs finds the system's programs and nothing else.
constexpr const char* kDaemonPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
// The descriptor on which a daemon started here says that it listens (see helper/main.cpp).
constexpr int kReadyFd = 3;

std::mutex folderMutex; // guards helperFolderForTesting
std::string helperFolderForTesting;

std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string DefaultSocketFolder(const std::string& label)
{
    return FolderOf(Xpc::EndpointPath(label, true));
}

// Root's, a real folder, and writable by root alone: what root later runs lies in it.
std::string RootFolderProblem(const std::string& folder)
{
    struct stat info
    {
    };
    if (::lstat(folder.c_str(), &info) != 0)
        return SystemError(folder);
    if (!S_ISDIR(info.st_mode))
        return folder + " is not a folder";
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return folder + " is not root's alone";
    return {};
}

// A folder on the way to the helper folder: root's, and nobody else can move what lies in it (not
// writable by others, or sticky like /tmp, where only an entry's owner may rename it).
bool SafeAncestor(const std::string& folder)
{
    struct stat info
    {
    };
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
           ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0);
}

// Makes the folder and its missing parents (0755). Every folder on the way must be safe, the
// helper folder itself root's alone: otherwise someone else could swap what root will run.
std::string MakeRootFolder(const std::string& folder)
{
    if (folder.empty() || folder[0] != '/')
        return "the helper folder must be an absolute path: " + folder;
    std::string path;
    std::istringstream parts(folder.substr(1));
    for (std::string part; std::getline(parts, part, '/');)
    {
        if (part.empty())
            continue;
        if (!SafeAncestor(path.empty() ? "/" : path))
            return (path.empty() ? std::string("/") : path) + " can be changed by others than root";
        path += "/" + part;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return SystemError("cannot make " + path);
    }
    return RootFolderProblem(folder);
}

// Writes `content` as folder/name in one step: a new file beside it, renamed over the old one, so
// that nobody (the helper reading its record, a running helper's program) sees half a file.
std::string WriteInPlace(const std::string& folder, const std::string& name, const std::string& content,
                         mode_t mode)
{
    std::string temporary = folder + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return SystemError("cannot create a file in " + folder);
    FileHandle file(fd);
    std::string problem;
    bool ok = WriteAll(fd, content.data(), content.size(), &problem) && ::fchown(fd, 0, 0) == 0 &&
              ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0 && file.Close();
    if (ok && ::rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0)
        return {};
    const std::string why = problem.empty() ? std::strerror(errno) : problem;
    ::unlink(temporary.c_str());
    return "cannot write " + folder + "/" + name + ": " + why;
}

std::string ReadSource(const std::string& path, std::size_t limit, std::string& content)
{
    std::string error;
    if (path.empty() || !ReadRegularFile(path, limit, content, error))
        return "cannot read " + (path.empty() ? std::string("the helper's files in the bundle") : path) +
               (error.empty() ? std::string() : ": " + error);
    return {};
}

std::string ExecutableOf(pid_t pid)
{
    char path[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Ended, or only waiting for a parent to collect its status.
bool ProcessGone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

// The helper's program name, as /proc shows it for a process whose file has been replaced or
// removed since it started (" (deleted)" appended).
bool IsHelperProgram(const std::string& executable, const std::string& label)
{
    const std::string name = executable.substr(executable.rfind('/') + 1);
    return name == label || name == label + " (deleted)";
}

std::string StopRunningHelper(const std::string& label, const std::string& socketFolder)
{
    const pid_t pid = RunningHelperPid(label, socketFolder);
    if (pid <= 0)
        return {};
    const std::string executable = ExecutableOf(pid);
    if (!IsHelperProgram(executable, label))
        return "the endpoint of " + label + " is served by another program (" + executable + ")";
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH)
        return SystemError("cannot stop the running helper");
    if (!WaitFor([pid] { return ProcessGone(pid); }, kStopWait))
        return "the running helper (process " + std::to_string(pid) + ") did not stop";
    return {};
}

std::string LogPathFor(const std::string& label, const std::string& folder)
{
    return (folder == kDefaultHelperFolder ? std::string(kDefaultHelperLogFolder) : folder) + "/" + label +
           ".log";
}

std::vector<std::string> DaemonArguments(const std::string& program, const std::string& socketFolder)
{
    std::vector<std::string> arguments{program};
    if (socketFolder != Xpc::kDefaultPrivilegedFolder)
        arguments.insert(arguments.end(), {"--socket-folder", socketFolder});
    return arguments;
}

// Starts the helper in a session of its own, its parent gone (so that init adopts it and the
// caller's end does not touch it), and waits for its word that it listens.
std::string StartDetached(const std::vector<std::string>& arguments, const std::string& logPath)
{
    std::vector<std::string> words = arguments;
    words.insert(words.end(), {"--ready-fd", std::to_string(kReadyFd)});
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string pathVariable = kDaemonPath;
    char* envp[] = {pathVariable.data(), nullptr};

    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log < 0)
        return SystemError("cannot open the helper's log " + logPath);
    FileHandle logFile(log);
    FileHandle devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int ready[2];
    if (!devNull.IsOpen() || ::pipe2(ready, O_CLOEXEC) != 0)
        return SystemError("cannot prepare the helper's start");
    FileHandle readyRead(ready[0]);
    FileHandle readyWrite(ready[1]);

    const pid_t child = ::fork();
    if (child == 0)
    {
        // Only calls that are safe between fork and exec in a threaded process.
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon != 0)
            ::_exit(daemon < 0 ? 1 : 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(devNull.Get(), STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 ||
            ::dup2(log, STDERR_FILENO) < 0)
            ::_exit(126);
        if (ready[1] == kReadyFd ? ::fcntl(kReadyFd, F_SETFD, 0) != 0 : ::dup2(ready[1], kReadyFd) < 0)
            ::_exit(126);
        ::close_range(kReadyFd + 1, ~0U, 0);
        if (::chdir("/") != 0)
            ::_exit(126);
        ::umask(022);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    if (child < 0)
        return SystemError("cannot start the helper");
    readyWrite.Close();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "cannot start the helper";

    pollfd waiting{readyRead.Get(), POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait).count();
    int polled;
    while ((polled = ::poll(&waiting, 1, static_cast<int>(limit))) < 0 && errno == EINTR)
    {
    }
    char byte = 0;
    if (polled == 1 && ::read(readyRead.Get(), &byte, 1) == 1)
        return {};
    return polled == 0 ? "the helper did not start listening in time; see " + logPath
                       : "the helper ended as it started; see " + logPath;
}

std::string UnitPath(const std::string& label)
{
    return std::string(kSystemdUnitFolder) + "/" + label + ".service";
}

// The plain way where systemd runs: a service unit, started now and at every boot.
std::string StartWithSystemd(const std::vector<std::string>& arguments, const std::string& label,
                             const std::string& socketFolder, const std::string& program)
{
    std::string command;
    for (const std::string& argument : arguments)
    {
        std::string quoted = "\"";
        for (char c : argument)
            quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        command += (command.empty() ? "" : " ") + quoted + "\"";
    }
    const std::string unit =
        "[Unit]\nDescription=" + label + " (privileged install helper)\n\n[Service]\nExecStart=" + command +
        "\nRestart=on-failure\nEnvironment=" + kDaemonPath + "\n\n[Install]\nWantedBy=multi-user.target\n";
    if (std::string problem = WriteInPlace(kSystemdUnitFolder, label + ".service", unit, 0644);
        !problem.empty())
        return problem;
    const std::string service = label + ".service";
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"daemon-reload"}, {"enable", service}, {"restart", service}})
        if (RunProcess(kSystemctl, step) != 0)
            return "systemctl " + step[0] + " failed";
    const bool listening = WaitFor(
        [&]
        {
            const pid_t pid = RunningHelperPid(label, socketFolder);
            return pid > 0 && ExecutableOf(pid) == program;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait));
    return listening ? std::string()
                     : "the helper did not start listening in time (systemctl status " + service + ")";
}

bool UsesSystemd()
{
    struct stat info
    {
    };
    return ::lstat(kSystemdRunningMarker, &info) == 0 && S_ISDIR(info.st_mode);
}

std::string CheckRequest(const BlessRequest& request)
{
    if (request.label.empty() || request.label.find('/') != std::string::npos || request.label[0] == '.')
        return "bad helper label";
    // The record is read line by line: a line break in the path would add a line of its own.
    if (request.clientExecutable.empty() || request.clientExecutable[0] != '/' ||
        request.clientExecutable.find_first_of("\n\r") != std::string::npos)
        return "bad client executable: " + request.clientExecutable;
    return {};
}

} // namespace

pid_t RunningHelperPid(const std::string& label, const std::string& socketFolder)
{
    const std::string path =
        (socketFolder.empty() ? DefaultSocketFolder(label) : socketFolder) + "/" + label + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    path.copy(address.sun_path, path.size());
    FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen() ||
        ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0)
        return -1;
    return peer.pid;
}

std::string ThisExecutable()
{
    return ExecutableOf(::getpid());
}

uid_t ThisUser()
{
    return ::getuid();
}

std::string HelperFolder()
{
    std::lock_guard<std::mutex> lock(folderMutex);
    return helperFolderForTesting.empty() ? std::string(kDefaultHelperFolder) : helperFolderForTesting;
}

void SetHelperFolderForTesting(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(folderMutex);
    helperFolderForTesting = folder;
}

bool InstallHelperAsRoot(const BlessRequest& request, const std::string& helperFolder,
                         const std::string& socketFolder, std::string& error)
{
    if (::geteuid() != 0)
    {
        error = "blessing a helper needs root";
        return false;
    }
    if (error = CheckRequest(request); !error.empty())
        return false;
    const std::string folder = helperFolder.empty() ? HelperFolder() : helperFolder;
    const std::string sockets = socketFolder.empty() ? DefaultSocketFolder(request.label) : socketFolder;
    std::string program;
    std::string plist;
    if (error = ReadSource(request.helperProgram, kMaxProgramSize, program); !error.empty())
        return false;
    if (error = ReadSource(request.helperPlist, kMaxPlistSize, plist); !error.empty())
        return false;
    if (error = MakeRootFolder(folder); !error.empty())
        return false;

    const std::string record =
        "executable=" + request.clientExecutable + "\nuid=" + std::to_string(request.clientUid) + "\n";
    const std::string installed = folder + "/" + request.label;
    if (error = WriteInPlace(folder, request.label, program, 0755); !error.empty())
        return false;
    if (error = WriteInPlace(folder, kInstalledPlistName, plist, 0644); !error.empty())
        return false;
    if (error = WriteInPlace(folder, request.label + ".authorized", record, 0644); !error.empty())
        return false;
    if (error = StopRunningHelper(request.label, sockets); !error.empty())
        return false;

    const std::vector<std::string> arguments = DaemonArguments(installed, sockets);
    error = UsesSystemd() ? StartWithSystemd(arguments, request.label, sockets, installed)
                          : StartDetached(arguments, LogPathFor(request.label, folder));
    return error.empty();
}

bool BlessHelper(const BlessRequest& request, std::string& error)
{
    if (::geteuid() == 0)
        return InstallHelperAsRoot(request, HelperFolder(), {}, error);
    if (error = CheckRequest(request); !error.empty())
        return false;
    if (request.helperProgram.empty() || request.helperProgram[0] != '/' ||
        ::access(request.helperProgram.c_str(), X_OK) != 0)
    {
        error = "no helper program in the bundle";
        return false;
    }
    // pkexec asks for an administrator and runs the bundle's helper as root in its blessing mode.
    const std::vector<std::string> arguments{request.helperProgram,
                                             "--bless",
                                             "--client",
                                             request.clientExecutable,
                                             "--client-uid",
                                             std::to_string(request.clientUid),
                                             "--folder",
                                             HelperFolder(),
                                             "--socket-folder",
                                             DefaultSocketFolder(request.label)};
    std::string startError;
    const int status = RunProcess(kPkexecProgram, arguments, &startError);
    if (status == 0)
        return true;
    // pkexec exits 126 when the administrator refused or dismissed its prompt, 127 when it could
    // not ask at all (no agent, no polkit daemon).
    error = !startError.empty() ? startError
                                : "the administrator's authorisation failed (pkexec exit " +
                                      std::to_string(ExitCodeOf(status)) + ")";
    return false;
}

bool RemoveHelper(const std::string& label, const std::string& helperFolder, const std::string& socketFolder,
                  std::string& error)
{
    if (::geteuid() != 0)
    {
        error = "removing the helper needs root";
        return false;
    }
    const std::string folder = helperFolder.empty() ? HelperFolder() : helperFolder;
    const std::string sockets = socketFolder.empty() ? DefaultSocketFolder(label) : socketFolder;
    const std::string unit = UnitPath(label);
    struct stat info
    {
    };
    if (::lstat(unit.c_str(), &info) == 0)
    {
        if (UsesSystemd())
            RunProcess(kSystemctl, {"disable", "--now", label + ".service"});
        ::unlink(unit.c_str());
        if (UsesSystemd())
            RunProcess(kSystemctl, {"daemon-reload"});
    }
    if (error = StopRunningHelper(label, sockets); !error.empty())
        return false;
    for (const std::string& name : {label, std::string(kInstalledPlistName), label + ".authorized"})
        if (::unlink((folder + "/" + name).c_str()) != 0 && errno != ENOENT)
            error = SystemError("cannot remove " + folder + "/" + name);
    ::unlink(LogPathFor(label, folder).c_str());
    // Only when nothing else lives there (an installed updater may).
    ::rmdir(folder.c_str());
    return error.empty();
}

} // namespace Velmora::Platform
