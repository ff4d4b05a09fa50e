// Download benchmark: how fast the background downloader fetches and verifies a large file compared
// with curl and md5sum, and how much memory its process needs.
//
//   bench_download [--size-mib N] [--runs N]
//
// One run generates an N MiB file (1024 by default) in a temporary folder and serves it from nginx
// (started here on 127.0.0.1 with a minimal configuration of its own) and from the project's
// resserver. For each server it downloads the file with BackgroundDownloader and with `curl -o`,
// each in a child process timed from start to exit (the best of --runs runs), then checks the
// download with ComputeFileMd5 and with md5sum. It prints the throughput ratios to curl and to
// md5sum and the peak resident memory (VmHWM) of the process that ran the downloader. Servers and
// files are removed at the end.
//
// Internal child modes: --download URL DEST SIZE and --md5 FILE.

#include "updatemanager/src/BackgroundDownloader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RESSERVER_PATH
#error "RESSERVER_PATH must name the resserver binary"
#endif

extern char** environ;

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Velmora::UpdateManager::BackgroundDownloader;
using Velmora::UpdateManager::ComputeFileMd5;
using Velmora::UpdateManager::DownloadState;

constexpr double MiB = 1024.0 * 1024.0;

// Peak resident memory of this process, in KiB, from /proc/self/status.
long PeakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int ChildDownload(const std::string& url, const std::string& destination, int64_t size)
{
    DownloadState state;
    {
        BackgroundDownloader downloader;
        downloader.StartDownload(BackgroundDownloader::Data(url, destination, "", size, 0, ""), true);
        downloader.Wait();
        state = downloader.GetState();
    }
    std::cout << "state " << static_cast<int>(state) << "\nvmhwm " << PeakResidentKiB() << std::endl;
    return state == DownloadState::Completed ? 0 : 1;
}

int ChildMd5(const std::string& path)
{
    std::string digest = ComputeFileMd5(path);
    std::cout << "md5 " << digest << "\nvmhwm " << PeakResidentKiB() << std::endl;
    return digest.empty() ? 1 : 0;
}

struct Outcome
{
    int status = -1;       // exit status, or -1 when the process did not exit normally
    double seconds = 0;    // from spawn to exit
    double cpuSeconds = 0; // user and system time
    long maxRssKiB = 0;    // as the kernel accounted it
    std::string output;    // standard output
};

// Runs a program with its standard output captured; no shell is involved.
Outcome Run(const std::vector<std::string>& args)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    auto start = Clock::now();
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0)
    {
        close(pipeFds[0]);
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
    }
    Outcome outcome;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            outcome.output.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
    {
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.maxRssKiB = usage.ru_maxrss;
    auto toSeconds = [](const timeval& t)
    { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    outcome.cpuSeconds = toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
    return outcome;
}

// The value after "key " in a child's report.
std::string Field(const std::string& output, const std::string& key)
{
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + " ", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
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
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// A server started here and stopped (and reaped) at scope exit.
class Server
{
public:
    Server(const std::vector<std::string>& args, bool reportsPort, uint16_t knownPort)
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        if (spawned != 0)
        {
            close(pipeFds[0]);
            pid = -1;
            throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
        }
        port = knownPort;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        if (reportsPort)
        {
            std::string line;
            char c = 0;
            while (Clock::now() < deadline)
            {
                pollfd p{pipeFds[0], POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                if (read(pipeFds[0], &c, 1) != 1)
                    break;
                if (c == '\n')
                    break;
                line += c;
            }
            if (line.rfind("listening on ", 0) == 0)
                port = static_cast<uint16_t>(std::stoi(line.substr(13)));
        }
        close(pipeFds[0]);
        while (port != 0 && !Accepts(port) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (port == 0 || !Accepts(port))
            throw std::runtime_error(args[0] + " did not start listening");
    }
    ~Server()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t Port() const { return port; }

private:
    pid_t pid = -1;
    uint16_t port = 0;
};

class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "bench-download-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Pseudo-random bytes: neither compressible nor a sparse run of zeros.
void Generate(const fs::path& path, int64_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int64_t written = 0; written < size;)
    {
        for (auto& word : block)
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        auto n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string NginxConfig(const fs::path& root, const fs::path& work, uint16_t port)
{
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
      << "  types { application/octet-stream bin; }\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n  }\n"
      << "}\n";
    return c.str();
}

struct Figures
{
    double downloaderSeconds = 1e30;
    double curlSeconds = 1e30;
    double downloaderCpu = 1e30;
    double curlCpu = 1e30;
    long downloaderPeakKiB = 0;
    long curlPeakKiB = 0;
};

std::string Self()
{
    return fs::read_symlink("/proc/self/exe").string();
}

Figures MeasureServer(const std::string& name, const std::string& url, const fs::path& work, int64_t size,
                      int runs, const std::string& expectedMd5, bool& allGood)
{
    Figures figures;
    const fs::path target = work / "downloads" / "big.bin";
    for (int run = 0; run < runs; ++run)
    {
        fs::remove(target);
        Outcome curl = Run({"curl", "-s", "-S", "-f", "-o", target.string(), url});
        if (curl.status != 0)
            throw std::runtime_error("curl failed for " + url);
        figures.curlSeconds = std::min(figures.curlSeconds, curl.seconds);
        figures.curlCpu = std::min(figures.curlCpu, curl.cpuSeconds);
        figures.curlPeakKiB = std::max(figures.curlPeakKiB, curl.maxRssKiB);

        fs::remove(target);
        Outcome ours = Run({Self(), "--download", url, target.string(), std::to_string(size)});
        if (ours.status != 0)
            throw std::runtime_error("the downloader failed for " + url + " (state " +
                                     Field(ours.output, "state") + ")");
        figures.downloaderSeconds = std::min(figures.downloaderSeconds, ours.seconds);
        figures.downloaderCpu = std::min(figures.downloaderCpu, ours.cpuSeconds);
        figures.downloaderPeakKiB =
            std::max(figures.downloaderPeakKiB, std::stol(Field(ours.output, "vmhwm")));
    }
    // The downloader's last file must be the one that was served, by both checksum programs.
    std::string ours = Field(Run({Self(), "--md5", target.string()}).output, "md5");
    std::string theirs = Run({"md5sum", target.string()}).output.substr(0, 32);
    if (ours != expectedMd5 || theirs != expectedMd5)
    {
        std::cerr << name << ": downloaded file has MD5 " << ours << " (ComputeFileMd5), " << theirs
                  << " (md5sum); expected " << expectedMd5 << "\n";
        allGood = false;
    }
    fs::remove(target);
    return figures;
}

int Main(int argc, char** argv)
{
    int64_t sizeMiB = 1024;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string option = argv[i];
        if (option == "--size-mib")
            sizeMiB = std::stoll(argv[i + 1]);
        else if (option == "--runs")
            runs = std::max(1, std::stoi(argv[i + 1]));
        else
        {
            std::cerr << "usage: bench_download [--size-mib N] [--runs N]\n";
            return 2;
        }
    }
    const int64_t size = sizeMiB * 1024 * 1024;

    TempFolder temp;
    const fs::path root = temp.path / "www";
    const fs::path work = temp.path / "work";
    fs::create_directories(root / "files");
    fs::create_directories(work / "downloads");
    fs::permissions(work / "downloads", fs::perms::owner_all);
    const fs::path source = root / "files" / "big.bin";
    std::cout << "generating " << sizeMiB << " MiB in " << temp.path.string() << std::endl;
    Generate(source, size);

    bool allGood = true;

    // Checksums of the source: md5sum against ComputeFileMd5 (each in its own process, the file
    // in the page cache after the first pass).
    double md5sumSeconds = 1e30;
    double oursMd5Seconds = 1e30;
    double md5sumCpu = 1e30;
    double oursMd5Cpu = 1e30;
    long md5PeakKiB = 0;
    std::string expectedMd5;
    std::string ourMd5;
    Run({"md5sum", source.string()});
    for (int run = 0; run < runs; ++run)
    {
        Outcome theirs = Run({"md5sum", source.string()});
        expectedMd5 = theirs.output.substr(0, 32);
        md5sumSeconds = std::min(md5sumSeconds, theirs.seconds);
        md5sumCpu = std::min(md5sumCpu, theirs.cpuSeconds);
        Outcome ours = Run({Self(), "--md5", source.string()});
        ourMd5 = Field(ours.output, "md5");
        oursMd5Seconds = std::min(oursMd5Seconds, ours.seconds);
        oursMd5Cpu = std::min(oursMd5Cpu, ours.cpuSeconds);
        md5PeakKiB = std::max(md5PeakKiB, std::stol(Field(ours.output, "vmhwm")));
    }
    if (ourMd5 != expectedMd5)
    {
        std::cerr << "ComputeFileMd5 gave " << ourMd5 << ", md5sum " << expectedMd5 << "\n";
        allGood = false;
    }

    struct Result
    {
        std::string name;
        Figures figures;
    };
    std::vector<Result> results;
    {
        uint16_t port = FreePort();
        const fs::path config = work / "nginx.conf";
        std::ofstream(config) << NginxConfig(root, work, port);
        Server nginx(
            {"nginx", "-q", "-p", work.string(), "-e", (work / "error.log").string(), "-c", config.string()},
            false, port);
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/files/big.bin";
        results.push_back({"nginx", MeasureServer("nginx", url, work, size, runs, expectedMd5, allGood)});
    }
    {
        Server resserver({RESSERVER_PATH, "--root", root.string()}, true, 0);
        std::string url = "http://127.0.0.1:" + std::to_string(resserver.Port()) + "/files/big.bin";
        results.push_back(
            {"resserver", MeasureServer("resserver", url, work, size, runs, expectedMd5, allGood)});
    }

    auto rate = [size](double seconds) { return static_cast<double>(size) / MiB / seconds; };
    std::cout << std::fixed << std::setprecision(2);
    std::cout << "\nfile: " << sizeMiB << " MiB, best of " << runs << " runs\n";
    long peak = md5PeakKiB;
    for (const auto& r : results)
    {
        double ratio = r.figures.curlSeconds / r.figures.downloaderSeconds;
        std::cout << "download from " << std::left << std::setw(10) << r.name << std::right
                  << " BackgroundDownloader " << std::setw(8) << rate(r.figures.downloaderSeconds)
                  << " MiB/s, curl " << std::setw(8) << rate(r.figures.curlSeconds) << " MiB/s, ratio "
                  << ratio << (ratio >= 0.9 ? "  (goal >= 0.9 met)" : "  (goal >= 0.9 MISSED)") << "\n"
                  << "    processor time per download: BackgroundDownloader " << r.figures.downloaderCpu
                  << " s, curl " << r.figures.curlCpu << " s\n";
        peak = std::max(peak, r.figures.downloaderPeakKiB);
    }
    double md5Ratio = md5sumSeconds / oursMd5Seconds;
    std::cout << "md5 of the file:                ComputeFileMd5 " << std::setw(8) << rate(oursMd5Seconds)
              << " MiB/s, md5sum " << std::setw(8) << rate(md5sumSeconds) << " MiB/s, ratio " << md5Ratio
              << (md5Ratio >= 0.9 ? "  (goal >= 0.9 met)" : "  (goal >= 0.9 MISSED)") << "\n"
              << "    processor time: ComputeFileMd5 " << oursMd5Cpu << " s, md5sum " << md5sumCpu << " s\n";
    std::cout << "peak resident memory (VmHWM) of the downloader process: "
              << static_cast<double>(peak) / 1024.0 << " MiB"
              << (peak < 32 * 1024 ? "  (goal < 32 MiB met)" : "  (goal < 32 MiB MISSED)")
              << "; curl's: " << static_cast<double>(results.front().figures.curlPeakKiB) / 1024.0
              << " MiB\n";
    std::cout << (allGood ? "all downloads verified" : "VERIFICATION FAILED") << std::endl;
    return allGood ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        if (argc == 5 && std::string(argv[1]) == "--download")
            return ChildDownload(argv[2], argv[3], std::stoll(argv[4]));
        if (argc == 3 && std::string(argv[1]) == "--md5")
            return ChildMd5(argv[2]);
        return Main(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_download: " << e.what() << std::endl;
        return 1;
    }
}
