// Whole-job benchmark: the real updater program bringing a product to a release that is a large
// stored zip archive, against the floor of moving those bytes once, and the updater's peak memory.
//
//   bench_update_job [--size-mib N] [--runs N]
//
// Needs an X display (scripts/run-bench.sh starts a private Xvfb when there is none). A release is
// made in a temporary folder: a zip archive, stored (not compressed), holding an N MiB payload of
// pseudo-random bytes (1024 by default) and a product program that exits at once. nginx, started
// here on 127.0.0.1, serves both the product description and the archive. Each of --runs runs (5
// by default) measures, one right after the other:
//   - the floor: `curl -o` of the archive, plus `cp` of the payload (one copy of the bytes that
//     unpacking writes), each timed from start to exit;
// Before each side everything waiting is written back to the disk (untimed), so that neither
// inherits the other's backlog.
//   - the job: `updater --product-sku ... --server ... -- <unpacked product>` timed from start to
//     the exit of the relaunched product: the query, the download with its size and MD5 checks,
//     the unpacking, the relaunch. Its peak resident memory is the kernel's high-water mark of the
//     process (kept across the exec of the product, which is far smaller).
// It prints per run the job, the floor and their ratio, and the medians; the goals are a ratio of
// at most 1.4 and a peak of at most 16 MiB. The phases of the job (until the download reached its
// full size, until the payload appeared, until it was complete, until the exit) are watched from
// outside by looking at the files every 10 ms, which tells where the time goes.
// The updater works in /tmp/Velmora as it always does; what the runs leave there is removed.

#include "BenchSupport.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#ifndef UPDATER_PROGRAM
#error "UPDATER_PROGRAM must name the updater binary"
#endif

namespace
{

using namespace Bench;

const fs::path kDownloads = "/tmp/Velmora";
constexpr const char* kSku = "bench-job";

int64_t SizeOf(const fs::path& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

std::string Md5Of(const fs::path& path)
{
    Outcome md5 = Run({"md5sum", path.string()});
    if (md5.status != 0 || md5.output.size() < 32)
        throw std::runtime_error("md5sum failed for " + path.string());
    return md5.output.substr(0, 32);
}

// Touches `bytes` of fresh memory and gives it back. This machine's hypervisor takes back memory
// that stays free for a while, and the first touch of such a page then costs a trip to the host:
// a gigabyte written to the page cache took anything from 0.4 to 14 s depending on how much of it
// came from such pages. Both sides are measured right after this, with memory at hand. It is done
// by a child process of its own: a process's high-water mark passes on to the programs it starts,
// and the updater's would then be this one's.
void PrefaultMemory(int64_t bytes)
{
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0)
    {
        const auto size = static_cast<std::size_t>(bytes);
        void* memory =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        ::_exit(memory == MAP_FAILED ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
}

struct Release
{
    std::string folder;  // the folder the archive unpacks into, below /tmp/Velmora
    std::string archive; // the archive's file name
    fs::path payload;    // the payload as it was put in the archive
    int64_t payloadSize = 0;
};

// A stored zip archive of <folder>/payload.bin and <folder>/product (a program that exits at
// once), with the product description that points at it.
Release MakeRelease(const fs::path& root, const fs::path& work, int64_t size)
{
    Release release;
    const std::string tag = std::to_string(::getpid());
    release.folder = std::string(kSku) + "-" + tag;
    release.archive = std::string(kSku) + "-" + tag + ".zip";
    release.payloadSize = size;

    const fs::path staging = work / "staging";
    fs::create_directories(staging / release.folder);
    release.payload = staging / release.folder / "payload.bin";
    Generate(release.payload, size);
    const fs::path product = staging / release.folder / "product";
    std::ofstream(product) << "#!/bin/sh\nexit 0\n";
    fs::permissions(product, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);

    const fs::path archive = root / "files" / release.archive;
    std::error_code ignored;
    fs::remove(archive, ignored);
    // Run from the staging folder so that the names in the archive start at the release folder.
    Outcome zip = Run({"sh", "-c", "cd \"$1\" && exec zip -q -0 -r \"$2\" \"$3\"", "sh", staging.string(),
                       archive.string(), release.folder});
    if (zip.status != 0)
        throw std::runtime_error("zip failed");

    const std::string md5 = Md5Of(archive);
    fs::create_directories(root / "api");
    std::ofstream(root / "api" / "mac.json")
        << R"({"resources":[{"product_sku":")" << kSku
        << R"(","name":"Bench","version":"2.0","resources_site_link":"http://site/","permalink":")"
        << "PERMALINK"
        << R"(","size":")" << fs::file_size(archive) << R"(","checksum":")" << md5 << R"("}]})";
    return release;
}

struct JobRun
{
    Outcome outcome;
    // Seconds from the start until: the download had its full size, the payload appeared, the
    // payload had its full size. -1 when not seen.
    double downloaded = -1;
    double unpackStarted = -1;
    double unpacked = -1;
};

JobRun RunJob(const std::string& server, const Release& release, int64_t archiveSize)
{
    JobRun job;
    const fs::path download = kDownloads / release.archive;
    const fs::path payload = kDownloads / release.folder / "payload.bin";
    const fs::path product = kDownloads / release.folder / "product";
    const auto start = Clock::now();
    auto since = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    job.outcome = Run({UPDATER_PROGRAM, "--product-sku", kSku, "--server", server, "--", product.string()},
                      [&]
                      {
                          if (job.downloaded < 0 && SizeOf(download) == archiveSize)
                              job.downloaded = since();
                          if (job.unpacked < 0)
                          {
                              const int64_t unpacked = SizeOf(payload);
                              if (job.unpackStarted < 0 && unpacked >= 0)
                                  job.unpackStarted = since();
                              if (unpacked == release.payloadSize)
                                  job.unpacked = since();
                          }
                      });
    return job;
}

void RemoveLeftovers(const Release& release, bool madeDownloads)
{
    std::error_code error;
    fs::remove(kDownloads / release.archive, error);
    fs::remove(kDownloads / (release.archive + ".confirm"), error);
    fs::remove_all(kDownloads / release.folder, error);
    // The updater's lock of the product.
    fs::remove(kDownloads / (std::string(kSku) + ".lock"), error);
    if (madeDownloads)
        fs::remove(kDownloads, error);
}

int Main(int argc, char** argv)
{
    int64_t sizeMiB = 1024;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string option = argv[i];
        if (option == "--size-mib")
            sizeMiB = std::max<int64_t>(1, std::stoll(argv[i + 1]));
        else if (option == "--runs")
            runs = std::max(1, std::stoi(argv[i + 1]));
        else
        {
            std::cerr << "usage: bench_update_job [--size-mib N] [--runs N]\n";
            return 2;
        }
    }
    if (std::getenv("DISPLAY") == nullptr)
    {
        std::cerr << "bench_update_job: needs an X display (run it under scripts/with-xvfb.sh)\n";
        return 1;
    }

    TempFolder temp("bench-job");
    const fs::path root = temp.path / "www";
    const fs::path work = temp.path / "work";
    fs::create_directories(root / "files");
    fs::create_directories(work);
    std::cout << "making a release of " << sizeMiB << " MiB in " << temp.path.string() << std::endl;
    const Release release = MakeRelease(root, work, sizeMiB * 1024 * 1024);
    const fs::path archive = root / "files" / release.archive;
    const int64_t archiveSize = static_cast<int64_t>(fs::file_size(archive));
    const std::string payloadMd5 = Md5Of(release.payload);

    Nginx nginx(root, work,
                std::string("    location = /api/resources/soft/") + kSku +
                    "/mac/latest {\n      default_type application/json;\n      alias " +
                    (root / "api" / "mac.json").string() + ";\n    }\n");
    const std::string server = "http://127.0.0.1:" + std::to_string(nginx.Port());
    {
        // The description can only name the archive once the port is known.
        std::ifstream in(root / "api" / "mac.json");
        std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        json.replace(json.find("PERMALINK"), 9, server + "/files/" + release.archive);
        std::ofstream(root / "api" / "mac.json", std::ios::trunc) << json;
    }

    const bool madeDownloads = !fs::exists(fs::symlink_status(kDownloads));
    // Also when a run throws: nothing of the release stays in the shared download folder.
    struct Cleanup
    {
        const Release& release;
        bool madeDownloads;
        ~Cleanup() { RemoveLeftovers(release, madeDownloads); }
    } cleanup{release, madeDownloads};
    const fs::path curlTarget = work / "floor.zip";
    const fs::path copyTarget = work / "floor-payload.bin";
    std::vector<double> ratios, jobs, floors, curls, copies, peaks, cpus;
    int status = 0;
    std::printf(
        "run      job    floor (curl + cp)      ratio   peak MiB  cpu s   downloaded  unpack from-to\n");
    for (int run = 0; run < runs && status == 0; ++run)
    {
        RemoveLeftovers(release, false);
        std::error_code ignored;
        fs::remove(curlTarget, ignored);
        fs::remove(copyTarget, ignored);

        // Both sides start with nothing waiting to be written back and keep what they wrote until
        // they end, as the job keeps its download while it unpacks: this disk writes back at well
        // under 100 MB/s, and once some gigabytes wait, every further write is held back to that
        // pace, whoever wrote them.
        ::sync();
        PrefaultMemory(3 * archiveSize);
        Outcome curl =
            Run({"curl", "-s", "-S", "-f", "-o", curlTarget.string(), server + "/files/" + release.archive});
        Outcome copy = Run({"cp", release.payload.string(), copyTarget.string()});
        fs::remove(curlTarget, ignored);
        fs::remove(copyTarget, ignored);
        if (curl.status != 0 || copy.status != 0)
            throw std::runtime_error("the floor's curl or cp failed");

        ::sync();
        PrefaultMemory(3 * archiveSize);
        JobRun job = RunJob(server, release, archiveSize);
        const fs::path unpacked = kDownloads / release.folder / "payload.bin";
        if (job.outcome.status != 0 || SizeOf(unpacked) != release.payloadSize)
        {
            std::cerr << "bench_update_job: the job failed (exit status " << job.outcome.status
                      << ", unpacked payload " << SizeOf(unpacked) << " bytes)\n";
            status = 1;
        }
        else if (run == 0 && Md5Of(unpacked) != payloadMd5)
        {
            std::cerr << "bench_update_job: the unpacked payload differs from the one published\n";
            status = 1;
        }
        RemoveLeftovers(release, false);
        if (status != 0)
            break;

        const double floor = curl.seconds + copy.seconds;
        const double ratio = job.outcome.seconds / floor;
        const double peak = static_cast<double>(job.outcome.maxRssKiB) / 1024.0;
        ratios.push_back(ratio);
        jobs.push_back(job.outcome.seconds);
        floors.push_back(floor);
        curls.push_back(curl.seconds);
        copies.push_back(copy.seconds);
        peaks.push_back(peak);
        cpus.push_back(job.outcome.cpuSeconds);
        std::printf("%3d  %6.2f s  %6.2f s (%4.2f + %4.2f)  %5.2f  %8.1f  %5.2f   %6.2f s   %5.2f-%5.2f s\n",
                    run + 1, job.outcome.seconds, floor, curl.seconds, copy.seconds, ratio, peak,
                    job.outcome.cpuSeconds, job.downloaded, job.unpackStarted, job.unpacked);
    }
    if (status != 0)
        return status;

    const double ratio = Median(ratios);
    const double peak = Median(peaks);
    const double worstPeak = *std::max_element(peaks.begin(), peaks.end());
    std::printf("\nrelease of %lld MiB (stored zip), median of %d runs\n", static_cast<long long>(sizeMiB),
                runs);
    std::printf(
        "whole job: %.2f s, floor %.2f s (curl -o %.2f s + cp %.2f s), ratio %.2f; goal at most 1.4: %s\n",
        Median(jobs), Median(floors), Median(curls), Median(copies), ratio, ratio <= 1.4 ? "met" : "NOT met");
    std::printf("processor time of the job: %.2f s\n", Median(cpus));
    std::printf("peak resident memory of the updater: %.1f MiB (worst %.1f MiB); goal at most 16 MiB: %s\n",
                peak, worstPeak, worstPeak <= 16.0 ? "met" : "NOT met");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        return Main(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_update_job: " << e.what() << std::endl;
        return 1;
    }
}
