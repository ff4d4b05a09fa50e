// Updater window benchmark: how long the real updater takes from process start to its window being
// on screen, and how much processor time it uses while it waits on a download that has stalled.
//
//   bench_updater_window [--runs N] [--seconds S] [--stall-runs N]
//
// Needs an X display (scripts/run-bench.sh starts a private Xvfb when there is none). The project's
// resserver serves a product whose installer sends 1000 bytes and then nothing for a minute. For
// each of --runs runs (5 by default) the updater is started for that product and the time until its
// window is viewable on the display is taken (best, median, worst). In --stall-runs more runs (3 by
// default) the processor time of all its threads (/proc/<pid>/task/*/schedstat) is measured over
// --seconds seconds (10 by default) once the window shows, and printed as a share of one core with
// the number of times its threads woke up per second, thread by thread, and the median share; the
// goal is at most 0.5 %. Figures depend on the machine's load. What wakes an idle window is timers:
// the window's own 50 ms timer and JUCE's repaint timer of its native window (at the display's
// refresh rate, 100 Hz when the display gives none as Xvfb does, unless the program lowers it).
// The updater downloads into /tmp/Velmora as it always does; what the runs leave there is removed.

#include "X11Windows.h"
#include "updatemanager/src/BackgroundDownloader.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RESSERVER_PATH
#error "RESSERVER_PATH must name the resserver binary"
#endif
#ifndef UPDATER_PROGRAM
#error "UPDATER_PROGRAM must name the updater binary"
#endif

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kDownloads = "/tmp/Velmora";

pid_t Spawn(const std::vector<std::string>& arguments, const std::string& outFile)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0)
        {
            ::dup2(out, STDOUT_FILENO);
            ::close(out);
        }
        std::vector<std::string> storage = arguments;
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Times any thread of the process went to sleep of its own accord: how often it wakes.
long long Wakeups(pid_t pid)
{
    long long total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::atoll(line.c_str() + 24);
    }
    return total;
}

struct ThreadSample
{
    std::string name;
    long long ns = 0;
    long long wakeups = 0;
};

// Processor time and voluntary sleeps of each thread of the process, by thread id.
std::map<std::string, ThreadSample> Threads(pid_t pid)
{
    std::map<std::string, ThreadSample> threads;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    {
        ThreadSample sample;
        std::getline(std::ifstream(task.path() / "comm"), sample.name);
        std::ifstream(task.path() / "schedstat") >> sample.ns;
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sample.wakeups = std::atoll(line.c_str() + 24);
        threads[task.path().filename().string()] = sample;
    }
    return threads;
}

// Processor time of every thread of the process, in nanoseconds.
long long ProcessorNs(pid_t pid)
{
    long long total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        if (in >> ns)
            total += ns;
    }
    return total;
}

// The local resources server with one stalled release.
class Server
{
public:
    explicit Server(const fs::path& root)
    {
        fs::create_directories(root / "files");
        fs::create_directories(root / "api" / "soft" / kSku);
        {
            std::ofstream file(root / "files" / kFile, std::ios::binary);
            for (int i = 0; i < 200000; ++i)
                file.put(static_cast<char>(i % 251));
        }
        const std::string md5 = Velmora::UpdateManager::ComputeFileMd5((root / "files" / kFile).string());
        const std::string out = (root / "server.out").string();
        pid = Spawn({RESSERVER_PATH, "--root", root.string(), "--port", "0"}, out);
        for (int i = 0; i < 200 && port.empty(); ++i)
        {
            std::ifstream in(out);
            std::string word;
            while (in >> word)
                if (word == "on" && (in >> port))
                    break;
            if (port.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        url = "http://127.0.0.1:" + port;
        std::ofstream(root / "api" / "soft" / kSku / "mac.json")
            << R"({"resources":[{"product_sku":")" << kSku
            << R"(","name":"Bench","version":"2.0","resources_site_link":"http://site/","permalink":")" << url
            << "/files/" << kFile << kQuery << R"(","size":"200000","checksum":")" << md5 << R"("}]})";
    }
    ~Server() { Stop(pid); }

    bool Ready() const { return !port.empty(); }
    const std::string& Url() const { return url; }

    static constexpr const char* kSku = "bench-window";
    static constexpr const char* kFile = "bench-window.zip";
    // 1000 bytes, then a minute of silence.
    static constexpr const char* kQuery = "?cut=1000&stall=60";

private:
    pid_t pid = -1;
    std::string port;
    std::string url;
};

struct Started
{
    pid_t pid = -1;
    double seconds = -1; // until the window was viewable; -1: it never was
};

Started StartUpdater(X11Windows& x11, const Server& server, const fs::path& work)
{
    Started started;
    const auto t0 = Clock::now();
    started.pid =
        Spawn({UPDATER_PROGRAM, "--product-sku", Server::kSku, "--server", server.Url(), "--", "/bin/true"},
              (work / "updater.out").string());
    const auto deadline = t0 + std::chrono::seconds(30);
    while (Clock::now() < deadline)
    {
        if (!x11.Find(started.pid, "Auto Update").empty())
        {
            started.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            break;
        }
        if (::waitpid(started.pid, nullptr, WNOHANG) == started.pid)
        {
            started.pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return started;
}

void RemoveLeftovers(bool madeDownloads)
{
    std::error_code error;
    const std::string file = kDownloads + "/" + Server::kFile + Server::kQuery;
    fs::remove(file, error);
    fs::remove(file + ".confirm", error);
    // The updater's lock of the product.
    fs::remove(kDownloads + "/" + Server::kSku + ".lock", error);
    if (madeDownloads)
        fs::remove(kDownloads, error);
}

} // namespace

int main(int argc, char* argv[])
{
    int runs = 5;
    int seconds = 10;
    int stallRuns = 3;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--seconds")
            seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--stall-runs")
            stallRuns = std::max(1, std::atoi(argv[i + 1]));
    }

    X11Windows x11;
    if (!x11.IsOpen())
    {
        std::cerr << "bench_updater_window: needs an X display (run it under scripts/with-xvfb.sh)\n";
        return 1;
    }
    char pattern[] = "/tmp/bench-window-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path work = pattern;
    const bool madeDownloads = !fs::exists(fs::symlink_status(kDownloads));
    int status = 0;
    {
        Server server(work / "root");
        if (!server.Ready())
        {
            std::cerr << "bench_updater_window: the resources server did not start\n";
            fs::remove_all(work);
            return 1;
        }

        std::vector<double> times;
        for (int i = 0; i < runs; ++i)
        {
            const Started started = StartUpdater(x11, server, work);
            if (started.pid > 0)
                Stop(started.pid);
            RemoveLeftovers(false);
            if (started.seconds < 0)
            {
                std::cerr << "bench_updater_window: the window did not show\n";
                status = 1;
                break;
            }
            times.push_back(started.seconds * 1000.0);
        }
        if (!times.empty())
        {
            std::sort(times.begin(), times.end());
            std::printf(
                "updater start to window shown: best %.1f ms, median %.1f ms, worst %.1f ms (%zu runs)\n",
                times.front(), times[times.size() / 2], times.back(), times.size());
        }

        // The stalled window, measured in --stall-runs runs of its own (the machine is noisy).
        std::vector<double> shares;
        for (int run = 0; run < stallRuns && status == 0; ++run)
        {
            const Started started = StartUpdater(x11, server, work);
            if (started.pid <= 0)
            {
                std::cerr << "bench_updater_window: the window did not show\n";
                status = 1;
                break;
            }
            // Past the start-up work; the download has received its 1000 bytes and now waits.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto threadsBefore = Threads(started.pid);
            const long long before = ProcessorNs(started.pid);
            const long long wakeupsBefore = Wakeups(started.pid);
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const long long after = ProcessorNs(started.pid);
            const long long wakeupsAfter = Wakeups(started.pid);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const auto threadsAfter = Threads(started.pid);
            Stop(started.pid);
            RemoveLeftovers(false);
            const double share = 100.0 * static_cast<double>(after - before) / 1e9 / wall;
            shares.push_back(share);
            std::printf("stalled download, run %d: %.2f %% of one core (%.1f ms in %.1f s, %.0f wakeups/s)\n",
                        run + 1, share, static_cast<double>(after - before) / 1e6, wall,
                        static_cast<double>(wakeupsAfter - wakeupsBefore) / wall);
            // Where it goes: each thread that ran during the measure.
            for (const auto& [id, threadAfter] : threadsAfter)
            {
                const auto found = threadsBefore.find(id);
                const ThreadSample threadBefore =
                    found == threadsBefore.end() ? ThreadSample{} : found->second;
                if (threadAfter.ns == threadBefore.ns)
                    continue;
                std::printf("    thread %-16s %7.1f ms, %6.0f wakeups/s\n", threadAfter.name.c_str(),
                            static_cast<double>(threadAfter.ns - threadBefore.ns) / 1e6,
                            static_cast<double>(threadAfter.wakeups - threadBefore.wakeups) / wall);
            }
        }
        if (!shares.empty())
        {
            std::sort(shares.begin(), shares.end());
            const double median = shares.size() % 2 == 1
                                      ? shares[shares.size() / 2]
                                      : (shares[shares.size() / 2 - 1] + shares[shares.size() / 2]) / 2;
            std::printf(
                "processor use while the download is stalled: median %.2f %% of one core (%zu runs of "
                "%d s); goal at most 0.5 %%: %s\n",
                median, shares.size(), seconds, median <= 0.5 ? "met" : "NOT met");
        }
    }
    RemoveLeftovers(madeDownloads);
    fs::remove_all(work);
    return status;
}
