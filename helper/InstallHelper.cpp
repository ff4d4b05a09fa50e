/*
 * Runs as a root helper that lets in only the updater named by a root-owned authorisation record
 * and answers its requests. Accept rereads the record through ReadAuthorization for each peer and
 * compares the peer's executable and user with it. Handle then either returns the version or runs
 * a shell command through RunCommand, one at a time under runMutex, and always replies with the
 * outcome under "message". Each decision goes to standard error through LogLine, with texts from
 * the peer passed through Printable first.
 */
#include "helper/InstallHelper.h"

#include "platform/SafeFile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora::Helper
{

namespace
{

// Byte limit handed to ReadAtMost for the record; when that read gives nothing, the record is
// refused.
constexpr size_t kMaxAuthorizationSize = 64 * 1024;

// Texts from peers go into the log: control characters are shown, not written.
std::string Printable(const std::string& text)
{
    // Example: a"b followed by a newline comes out as "a\"b\x0a", quotes included; bytes from 0x80
    // up pass through unchanged because c is unsigned.
    std::string out = "\"";
    for (unsigned char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c < 0x20 || c == 0x7f)
        {
            // "\x%02x" of one byte needs five chars with the terminator, so eight is enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Describe(const Platform::Xpc::PeerCredentials& peer)
{
    return "peer pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " executable " +
           Printable(peer.executable);
}

// Root's and nobody else's to change.
bool RootOnly(const struct stat& st)
{
    // The owner's write bit is allowed because the owner must be root; group or other write bits
    // refuse the file.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string FolderOf(const std::string& path)
{
    // Examples: "/etc/helper.conf" gives "/etc", "/x" gives "/", and "x" gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void LogLine(const std::string& line)
{
    const std::string text = std::string(kServiceName) + "[" + std::to_string(getpid()) + "]: " + line + "\n";
    size_t written = 0;
    // write may take only part of the text, so it loops; EINTR retries, while any other error or a
    // zero count drops the rest of the line.
    while (written < text.size())
    {
        const ssize_t n = write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
}

bool ReadAuthorization(const std::string& path, AuthorizedClient& client, std::string& reason)
{
    struct stat folder
    {
    };
    // lstat does not follow links, so a folder reached through a symlink is not a directory here
    // and is refused.
    if (lstat(FolderOf(path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !RootOnly(folder))
    {
        reason = "the folder of " + path + " is not root's only";
        return false;
    }
    std::string problem;
    const Platform::FileHandle file = Platform::OpenRegularFile(path, Platform::OpenFor::Read, problem);
    if (!file.IsOpen())
    {
        reason = "cannot open " + path + ": " + problem;
        return false;
    }
    struct stat st
    {
    };
    std::optional<std::string> content;
    // fstat on the open handle checks the same file that is then read, not whatever the path names
    // later.
    if (fstat(file.Get(), &st) == 0 && RootOnly(st))
        content = Platform::ReadAtMost(file.Get(), kMaxAuthorizationSize);
    if (!content)
    {
        reason = path + " is not a small regular file that only root can change";
        return false;
    }

    AuthorizedClient result;
    bool haveExecutable = false;
    bool haveUid = false;
    std::istringstream lines(*content);
    std::string line;
    // Lines with other prefixes are ignored, and a later executable= or uid= line replaces an
    // earlier one, validity flag included.
    while (std::getline(lines, line))
    {
        if (line.rfind("executable=", 0) == 0)
        {
            result.executable = line.substr(11);
            haveExecutable = !result.executable.empty() && result.executable[0] == '/';
        }
        else if (line.rfind("uid=", 0) == 0)
        {
            const std::string number = line.substr(4);
            char* end = nullptr;
            errno = 0;
            const unsigned long value = std::strtoul(number.c_str(), &end, 10);
            // Only plain digits that fit below (uid_t)-1 are taken: "uid=501" gives 501, while
            // "uid=-1", "uid= 5" or an empty value are refused.
            haveUid = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
                      errno == 0 && value < static_cast<unsigned long>(static_cast<uid_t>(-1));
            result.uid = static_cast<uid_t>(value);
        }
    }
    if (!haveExecutable || !haveUid)
    {
        reason = path + " does not name an absolute executable and a user";
        return false;
    }
    // The kernel reports a peer's executable with every link resolved.
    char resolved[PATH_MAX];
    // When realpath fails, the path stays as written, and a peer whose resolved path differs will
    // not match it.
    if (realpath(result.executable.c_str(), resolved))
        result.executable = resolved;
    client = result;
    return true;
}

std::string RunCommand(const std::string& command)
{
    // The shell would stop reading at a zero byte and run only the part before it.
    if (command.find('\0') != std::string::npos)
        return "invalid command";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The command reads /dev/null, its error output joins its standard output, which it shares
    // with the helper, and it starts in "/".
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, "/");

    // The helper blocks its stop signals to wait for them; the command starts with none blocked and
    // every signal at its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string line = command;
    char* argv[] = {shell.data(), dashC.data(), line.data(), nullptr};
    std::string path = kCommandPath;
    // The command's environment holds only this one entry.
    char* envp[] = {path.data(), nullptr};

    pid_t pid = 0;
    const int error = posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return std::string("cannot run /bin/sh: ") + std::strerror(error);

    int status = 0;
    // A signal may interrupt waitpid; it is retried until the child is reaped or another error
    // occurs.
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return std::string("lost the command: ") + std::strerror(errno);
    }
    // Example: exit 0 gives kSuccessReply, exit 3 gives "exit status 3", and SIGKILL gives "killed
    // by signal 9".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return kSuccessReply;
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "failed";
}

InstallHelper::InstallHelper(std::string version, std::string authorizationPath)
    : version(std::move(version)), authorizationPath(std::move(authorizationPath))
{
}

bool InstallHelper::Accept(const Platform::Xpc::PeerCredentials& peer)
{
    AuthorizedClient client;
    std::string reason;
    if (!ReadAuthorization(authorizationPath, client, reason))
    {
        LogLine("refused " + Describe(peer) + ": no usable authorisation record (" + reason + ")");
        return false;
    }
    // An empty peer executable never matches, even against an empty record.
    if (peer.executable.empty() || peer.executable != client.executable)
    {
        LogLine("refused " + Describe(peer) + ": not the authorised updater");
        return false;
    }
    // A peer running as root passes whatever user the record names.
    if (peer.uid != 0 && peer.uid != client.uid)
    {
        LogLine("refused " + Describe(peer) + ": not run by the authorised user");
        return false;
    }
    return true;
}

void InstallHelper::Handle(Platform::Xpc::Peer& peer, const Platform::Xpc::Message& message)
{
    // "source" is optional and only logged; the request itself is the data entry "message".
    const std::string* source = message.dictionary.GetString("source");
    const std::string* request = message.dictionary.GetData("message");
    const std::string who =
        Describe(peer.Credentials()) + (source ? " source " + Printable(*source) : std::string()) + ": ";

    std::string reply;
    std::string outcome;
    if (!request)
    {
        reply = "unknown request";
        outcome = "request without a message: " + reply;
    }
    else if (*request == kGetVersionRequest)
    {
        reply = version;
        outcome = "request " + Printable(*request) + ": " + Printable(reply);
    }
    else if (request->rfind(kRunRequestPrefix, 0) == 0)
    {
        // Logged before the run, so a command that takes long or never ends still shows in the
        // log.
        LogLine(who + "request " + Printable(*request) + ": running");
        {
            // One command at a time, whoever asks: two package installs must not overlap.
            std::lock_guard lock(runMutex);
            // The rest after the prefix is the whole shell command line.
            reply = RunCommand(request->substr(std::strlen(kRunRequestPrefix)));
        }
        outcome = "request " + Printable(*request) + ": " + reply;
    }
    else
    {
        reply = "unknown request";
        outcome = "request " + Printable(*request) + ": " + reply;
    }
    LogLine(who + outcome);

    Platform::Xpc::Dictionary answer;
    // Every path, unknown requests included, sends a reply.
    answer.SetData("message", reply);
    peer.Reply(message, std::move(answer));
}

} // namespace Velmora::Helper
