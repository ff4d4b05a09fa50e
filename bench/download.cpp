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
// Internal child modes: --download URL DEST SIZE MD5 and --md5 FILE.

#include "BenchSupport.h"
#include "updatemanager/src/BackgroundDownloader.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef RESSERVER_PATH
#error "RESSERVER_PATH must name the resserver binary"
#endif

namespace
{

using namespace Bench;
using Velmora::UpdateManager::BackgroundDownloader;
using Velmora::UpdateManager::ComputeFileMd5;
using Velmora::UpdateManager::DownloadState;

int ChildDownload(const std::string& url, const std::string& destination, int64_t size,
                  const std::string& checksum)
{
    DownloadState state;
    {
        BackgroundDownloader downloader;
        downloader.StartDownload(BackgroundDownloader::Data(url, destination, checksum, size, 0, ""), true);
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

struct Figures
{
    double downloaderSeconds = 1e30;
    double checkedSeconds = 1e30; // with the MD5 check, as the updater downloads
    double checkedCpu = 1e30;
    double curlSeconds = 1e30;
    double downloaderCpu = 1e30;
    double curlCpu = 1e30;
    long downloaderPeakKiB = 0;
    long curlPeakKiB = 0;
};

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
        // With the checksum, as the updater downloads: the MD5 is part of the download's cost.
        Outcome checked =
            Run({Self(), "--download", url, target.string(), std::to_string(size), expectedMd5});
        if (checked.status != 0)
            throw std::runtime_error("the downloader failed its MD5 check for " + url);
        figures.checkedSeconds = std::min(figures.checkedSeconds, checked.seconds);
        figures.checkedCpu = std::min(figures.checkedCpu, checked.cpuSeconds);

        fs::remove(target);
        Outcome ours = Run({Self(), "--download", url, target.string(), std::to_string(size), ""});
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

    TempFolder temp("bench-download");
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
        Nginx nginx(root, work);
        std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/files/big.bin";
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
                  << " s, curl " << r.figures.curlCpu << " s\n"
                  << "    with its MD5 check: " << rate(r.figures.checkedSeconds)
                  << " MiB/s, ratio to curl then md5sum "
                  << (r.figures.curlSeconds + md5sumSeconds) / r.figures.checkedSeconds << ", processor time "
                  << r.figures.checkedCpu << " s\n";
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
        if (argc == 6 && std::string(argv[1]) == "--download")
            return ChildDownload(argv[2], argv[3], std::stoll(argv[4]), argv[5]);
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
