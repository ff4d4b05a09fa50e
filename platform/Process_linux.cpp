#include "platform/Process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmora::Platform
{

namespace
{

// Waits for the child, resuming after signals that interrupt the wait.
int WaitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return kStartFailureStatus;
    }
    return status;
}

// posix_spawnp reports a program that cannot be executed as its return value (glibc starts the
// child with vfork semantics and waits for the exec), so no half-started child is left behind.
int Spawn(const std::string& program, const std::vector<std::string>& arguments,
          const posix_spawn_file_actions_t* actions, pid_t& pid, std::string* startError)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int error = posix_spawnp(&pid, program.c_str(), actions, nullptr, argv.data(), environ);
    if (error != 0)
    {
        if (startError)
            *startError = program + ": " + std::strerror(error);
        return kStartFailureStatus;
    }
    return 0;
}

} // namespace

int RunProcess(const std::string& program, const std::vector<std::string>& arguments, std::string* startError)
{
    pid_t pid = 0;
    if (Spawn(program, arguments, nullptr, pid, startError) != 0)
        return kStartFailureStatus;
    return WaitFor(pid);
}

int RunProcessCapture(const std::string& program, const std::vector<std::string>& arguments,
                      std::string& output, std::string* startError)
{
    output.clear();
    int fds[2];
    // Close-on-exec so that children started by other threads meanwhile do not hold the pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        if (startError)
            *startError = std::string("pipe: ") + std::strerror(errno);
        return kStartFailureStatus;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    int spawned = Spawn(program, arguments, &actions, pid, startError);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0)
    {
        close(fds[0]);
        return kStartFailureStatus;
    }

    char buffer[4096];
    for (;;)
    {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    return WaitFor(pid);
}

int ExitCodeOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return 1;
}

} // namespace Velmora::Platform
