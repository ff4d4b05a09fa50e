/*
 * Supplies the benchmarks' process and file helpers. Run and Server both start programs through
 * SpawnWithOutputPipe, which hands back the read end of a pipe carrying the child's standard
 * output. Run drains that pipe until end of file and then reaps the child along with its resource
 * usage. Server reads at most the first line to learn a port, polls that port with Accepts until
 * it answers, and sends SIGTERM when destroyed. Nginx writes a configuration from NginxConfig on a
 * port from FreePort and runs it as a Server, while TempFolder, Generate, Median, Field and
 * PeakResidentKiB are standalone helpers.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so children inherit this process's environment.
extern char** environ;

namespace Bench
{

namespace
{

// The pointers point into the strings of args, so args must outlive the vector; the trailing
// nullptr ends the list as exec-style calls require, and const_cast fits posix_spawnp's char*
// const[] parameter.
std::vector<char*> Argv(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

double Seconds(const timeval& t)
{
    // For example, 2 s and 250000 µs give 2.25.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Starts `args` with its standard output on a pipe; returns the pipe's read end.
int SpawnWithOutputPipe(const std::vector<std::string>& args, pid_t& pid)
{
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the spawned program; dup2 gives the child a standard
    // output without that flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv = Argv(args);
    // posix_spawnp searches PATH for argv[0], so "curl" or "nginx" need no full path.
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once; otherwise its reader would never see end of file
    // after the child exits.
    close(pipeFds[1]);
    // posix_spawnp returns an error number rather than setting errno, hence strerror(spawned).
    if (spawned != 0)
    {
        close(pipeFds[0]);
        pid = -1;
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
    }
    return pipeFds[0];
}

} // namespace

Outcome Run(const std::vector<std::string>& args, const std::function<void()>& whileRunning,
            std::chrono::milliseconds pollInterval)
{
    // Timing starts before the spawn, so seconds includes process start-up.
    auto start = Clock::now();
    pid_t pid = -1;
    const int output = SpawnWithOutputPipe(args, pid);
    Outcome outcome;
    char buffer[4096];
    // Without a callback, poll blocks with -1; with one, it wakes every interval so whileRunning
    // runs even while the child writes nothing.
    const int timeout = whileRunning ? static_cast<int>(pollInterval.count()) : -1;
    while (true)
    {
        pollfd p{output, POLLIN, 0};
        int ready = poll(&p, 1, timeout);
        // An interrupted poll falls through without reading and is retried.
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0)
        {
            ssize_t n = read(output, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // n == 0 is end of file: every holder of the pipe's write end, the child included, has
            // closed it.
            if (n <= 0)
                break;
            outcome.output.append(buffer, static_cast<std::size_t>(n));
        }
        if (whileRunning)
            whileRunning();
    }
    close(output);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills in its resource usage; it is retried while a signal
    // interrupts it.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
    {
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A child ended by a signal reports -1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // On Linux, ru_maxrss is counted in kilobytes.
    outcome.maxRssKiB = usage.ru_maxrss;
    outcome.cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    return outcome;
}

std::string Field(const std::string& output, const std::string& key)
{
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + " ", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

long PeakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port asks the kernel for any free one, which getsockname reads back; the socket
    // is closed before the port is returned.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(address.sin_port);
}

bool Accepts(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A successful connect means something listens on that loopback port.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

Server::Server(const std::vector<std::string>& args, bool reportsPort, uint16_t knownPort)
{
    const int output = SpawnWithOutputPipe(args, pid);
    port = knownPort;
    // One 10-second deadline covers both the wait for the port line and the wait for the port to
    // accept.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    if (reportsPort)
    {
        std::string line;
        char c = 0;
        while (Clock::now() < deadline)
        {
            pollfd p{output, POLLIN, 0};
            // Polls in 100 ms steps so the deadline is checked even while nothing is written.
            if (poll(&p, 1, 100) <= 0)
                continue;
            if (read(output, &c, 1) != 1)
                break;
            if (c == '\n')
                break;
            line += c;
        }
        // "listening on 8080" gives 8080 after its 13-character prefix; any other first line
        // leaves knownPort.
        if (line.rfind("listening on ", 0) == 0)
            port = static_cast<uint16_t>(std::stoi(line.substr(13)));
    }
    close(output);
    while (port != 0 && !Accepts(port) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A constructor that throws runs no destructor, so the child is stopped here before throwing.
    if (port == 0 || !Accepts(port))
    {
        Stop();
        throw std::runtime_error(args[0] + " did not start listening");
    }
}

Server::~Server()
{
    Stop();
}

void Server::Stop()
{
    // pid is -1 after a failed spawn or an earlier Stop, so a second call does nothing.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    // waitpid reaps the child so none is left behind as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    pid = -1;
}

TempFolder::TempFolder(const std::string& prefix)
{
    // mkdtemp replaces the six trailing X's in place and creates the folder; pattern.data() gives
    // it writable storage.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // Removal errors are ignored so the destructor never throws.
    fs::remove_all(path, ignored);
}

void Generate(const fs::path& path, int64_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 131072 words of 8 bytes each, so each round fills 1 MiB; a 2.5 MiB file is written as 1, 1
    // and 0.5 MiB.
    std::vector<uint64_t> block(1 << 17);
    // A fixed starting state, so the same size always yields the same bytes.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int64_t written = 0; written < size;)
    {
        for (auto& word : block)
        {
            // Shift-and-xor steps advance the state, and each word of the block takes the next
            // state.
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        auto n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
    // Stream failure flags persist, so one check after the loop catches any failed write.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string NginxConfig(const fs::path& root, const fs::path& work, uint16_t port,
                        const std::string& extraLocations)
{
    // The pid file, the error log and every temporary path point into work.
    std::ostringstream c;
    // One process in the foreground: no user switch, so the files of this (private) folder stay
    // readable, and stopping it is one signal.
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << (work / "nginx.pid").string() << ";\n"
      << "error_log " << (work / "error.log").string() << " error;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
      << "  client_body_temp_path " << (work / "body").string() << ";\n"
      << "  proxy_temp_path " << (work / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (work / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (work / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (work / "scgi").string() << ";\n"
      << "  types { application/octet-stream bin; application/zip zip; application/json json; }\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n"
      << extraLocations << "  }\n"
      << "}\n";
    return c.str();
}

Nginx::Nginx(const fs::path& root, const fs::path& work, const std::string& extraLocations)
{
    // The port is chosen before the configuration is written, because the configuration must name
    // it and nginx is not asked to report one.
    uint16_t port = FreePort();
    const fs::path config = work / "nginx.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(config) << NginxConfig(root, work, port, extraLocations);
    // -p makes work nginx's prefix and -c names the configuration; with reportsPort false, Server
    // waits for the known port to accept.
    server = std::make_unique<Server>(std::vector<std::string>{"nginx", "-q", "-p", work.string(), "-e",
                                                               (work / "error.log").string(), "-c",
                                                               config.string()},
                                      false, port);
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // {4,1,3,2} sorts to 1 2 3 4 and middle is 2; the count is even, so (2+3)/2 gives 2.5, while
    // {3,1,2} gives 2.
    std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Self()
{
    // Resolves the link to the running executable, so child modes re-run this same binary.
    return fs::read_symlink("/proc/self/exe").string();
}

} // namespace Bench
