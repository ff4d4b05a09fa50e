#pragma once

// What the benchmarks share: child processes timed from spawn to exit, local servers, temporary
// folders, generated files and medians.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Bench
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double MiB = 1024.0 * 1024.0;

struct Outcome
{
    int status = -1;       // exit status, or -1 when the process did not exit normally
    double seconds = 0;    // from spawn to exit
    double cpuSeconds = 0; // user and system time
    long maxRssKiB = 0;    // the kernel's high-water mark of its resident memory (across an exec)
    std::string output;    // standard output
};

// Runs a program with its standard output captured; no shell is involved. `whileRunning`, when
// given, is called about every `pollInterval` until the program has ended.
Outcome Run(const std::vector<std::string>& args, const std::function<void()>& whileRunning = {},
            std::chrono::milliseconds pollInterval = std::chrono::milliseconds(10));

// The value after "key " in a program's report.
std::string Field(const std::string& output, const std::string& key);

// Peak resident memory of this process, in KiB, from /proc/self/status.
long PeakResidentKiB();

uint16_t FreePort();
bool Accepts(uint16_t port);

// A server started here and stopped (and reaped) at scope exit. With `reportsPort` its first line
// of output "listening on <port>" names the port; otherwise it listens on `knownPort`.
class Server
{
public:
    Server(const std::vector<std::string>& args, bool reportsPort, uint16_t knownPort);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t Port() const { return port; }

private:
    void Stop();

    pid_t pid = -1;
    uint16_t port = 0;
};

class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    fs::path path;
};

// Pseudo-random bytes: neither compressible nor a sparse run of zeros.
void Generate(const fs::path& path, int64_t size);

// nginx in the foreground serving `root` on 127.0.0.1:port, its work files in `work`.
// `extraLocations` is inserted into the server block as written.
std::string NginxConfig(const fs::path& root, const fs::path& work, uint16_t port,
                        const std::string& extraLocations = {});

// nginx started with NginxConfig (written to work/nginx.conf) and stopped at scope exit.
class Nginx
{
public:
    Nginx(const fs::path& root, const fs::path& work, const std::string& extraLocations = {});
    uint16_t Port() const { return server->Port(); }

private:
    std::unique_ptr<Server> server;
};

double Median(std::vector<double> values);

// This program's own path, for child modes.
std::string Self();

} // namespace Bench
