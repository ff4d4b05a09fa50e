/*
 * Gives the IPC tests other identities: a throwaway system user, a program run as a chosen user
 * with its output collected through a pipe, and a socket bound as root by a process that then
 * becomes another user. Each forking helper talks to its child only through pipes, and waits for
 * and reaps the child at scope exit.
 */
#include "IpcTestSupport.h"

#include "platform/Process.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace IpcTest
{

namespace
{

// useradd and userdel fail when another one holds the user database's lock.
class UserDatabaseLock
{
public:
    // Every test process uses the same file, so useradd and userdel run one at a time; the lock
    // ends when the descriptor closes.
    UserDatabaseLock() : fd(open("/tmp/velmora-useradd-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            throw std::runtime_error("cannot take the user database test lock");
    }
    ~UserDatabaseLock() { close(fd); }

private:
    int fd;
};

int ExitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Names look like "vlmt4321x0" (process 4321, first call); a nonzero RunProcess result throws, and
// the lock stays held through the passwd lookup.
TestUser::TestUser() : name(UniqueName("vlmt"))
{
    UserDatabaseLock lock;
    if (Velmora::Platform::RunProcess("useradd", {"--system", "--no-create-home", "--shell",
                                                  "/usr/sbin/nologin", "--user-group", name}) != 0)
        throw std::runtime_error("useradd " + name + " failed");
    const passwd* entry = getpwnam(name.c_str());
    if (!entry)
        throw std::runtime_error("no passwd entry for " + name);
    uid = entry->pw_uid;
    gid = entry->pw_gid;
}

TestUser::~TestUser()
{
    UserDatabaseLock lock;
    Velmora::Platform::RunProcess("userdel", {name});
}

Child::Child(uid_t uid, gid_t gid, const std::string& program, const std::vector<std::string>& arguments)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid = fork();
    // The groups and the gid are changed before the uid, because a process that has given up root
    // can no longer change them.
    if (pid == 0)
    {
        // Only calls that are safe in the child of a threaded process.
        if (dup2(fds[1], STDOUT_FILENO) < 0 || setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(126);
        // The pipe's own ends close on exec, while dup2's copy on standard output stays open; 127
        // marks a failed execv, and 126 a failed setup.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent closes its write end, so the read in Wait sees end of file once the child's
    // copies close.
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        throw std::runtime_error("fork failed");
    }
    outputFd = fds[0];
}

ChildResult Child::Wait()
{
    ChildResult result;
    if (pid < 0)
        return result;
    char buffer[4096];
    ssize_t n;
    // Reads to end of file, retrying on EINTR and stopping on any other error; waitpid then reaps
    // the child.
    while ((n = read(outputFd, buffer, sizeof buffer)) != 0)
    {
        if (n > 0)
            result.output.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // Setting pid to -1 makes a second Wait return the default result and keeps the destructor
    // from waiting again.
    pid = -1;
    result.exitCode = ExitCode(status);
    return result;
}

Child::~Child()
{
    if (pid > 0)
        Wait();
    if (outputFd >= 0)
        close(outputFd);
}

ChildResult RunAs(uid_t uid, gid_t gid, const std::string& program, const std::vector<std::string>& arguments)
{
    Child child(uid, gid, program, arguments);
    return child.Wait();
}

ForeignListener::ForeignListener(const std::string& path, uid_t uid, gid_t gid) : path(path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, which the zeroed address supplies.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long");
    path.copy(address.sun_path, path.size());
    int ready[2];
    int stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    unlink(path.c_str());

    pid = fork();
    if (pid == 0)
    {
        close(ready[0]);
        close(stop[1]);
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        // Binds as root, opens the socket file to every user with 0666, then drops to uid before
        // listen; nobody is accepted, so connections only queue.
        if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            chmod(address.sun_path, 0666) != 0 || setgroups(0, nullptr) != 0 ||
            setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 || listen(s, 8) != 0)
            _exit(1);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        char ignored;
        // Blocks until the parent closes the stop pipe's write end, which makes read return 0.
        while (read(stop[0], &ignored, 1) > 0)
        {
        }
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    stopFd = stop[1];
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR)
    {
    }
    close(ready[0]);
    // n is 0 when the child ended without writing the ready byte, because its write end then
    // closes.
    if (pid < 0 || n != 1)
        throw std::runtime_error("the listener of another user did not start");
}

ForeignListener::~ForeignListener()
{
    // Closing the stop pipe ends the child; the child is reaped, and then the socket file it left
    // is removed.
    if (stopFd >= 0)
        close(stopFd);
    if (pid > 0)
    {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    unlink(path.c_str());
}

std::string UniqueName(const std::string& stem)
{
    static std::atomic<int> counter{0};
    // The pid separates processes, and the atomic counter separates calls within one process.
    return stem + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

} // namespace IpcTest
