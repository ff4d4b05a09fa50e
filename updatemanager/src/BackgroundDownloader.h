#pragma once

#include "updatemanager/src/HttpTransfer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

class DestinationFile;
class WrittenFileMd5;

// How the last download run ended, or that it still runs.
enum class DownloadState : int32_t
{
    Idle = 0,        // nothing is running; set by StartDownload before the task starts
    Downloading = 1, // the task is transferring or verifying
    Interrupted = 2, // stopped early and can be resumed (connection failed, body cut short, ...)
    Paused = 3,      // stopped because StopDownload asked it to
    Completed = 4,   // every file was downloaded and passed its checks
    Failed = 5,      // a size or checksum check failed, or the transfer ended abnormally early on
};

// The file's MD5 digest as lower-case hexadecimal; "" when it does not exist or cannot be read.
std::string ComputeFileMd5(const std::string& path);

// Fetches one file, or a queue of files, on a task thread of its own, resuming partial files with
// an HTTP byte range and checking size and MD5 at the end.
//
// Threads: every operation is called from the owner's thread (the update manager's). StartDownload,
// StartDownloads and StopDownload(true) wait for a running task before they go on, so at most one
// task runs per downloader. While the task runs the owner may read GetState and GetProgress at any
// time, and GetIndex, GetQueue and GetTotalSize (the queue does not change during a run and the
// index moves only between files). The other accessors are for after the run: once GetState
// answers Interrupted, Paused, Completed or Failed (or after StopDownload(true) or Wait).
class BackgroundDownloader
{
public:
    // One file to fetch.
    struct Data
    {
        Data(std::string url, std::string destination, std::string checksum, int64_t size, int64_t current,
             std::string key);

        std::string url;         // where to fetch the file
        std::string destination; // the local file path
        std::string checksum;    // expected MD5, lower-case hexadecimal; empty when none is known
        int64_t size = 0;        // expected size in bytes
        int64_t current = 0;     // bytes the caller believes are already on disk
        std::string key;         // identity for the skip list (queue mode only)
    };

    // A resumed download fetches this many bytes before the end of the partial file again: the
    // tail of an interrupted file may not be what the server holds.
    static constexpr int64_t ResumeOverlap = 32768;

    BackgroundDownloader();
    // Stops a running task (a read waiting for the server ends at once) and waits for it.
    ~BackgroundDownloader();
    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;
    BackgroundDownloader(BackgroundDownloader&&) = delete;
    BackgroundDownloader& operator=(BackgroundDownloader&&) = delete;

    // Starts the task for one file (single) or for the queue from the current index. Waits first
    // for a task that still runs; returns as soon as the new task is started.
    void StartDownload(const Data& data, bool single);
    // Replaces the queue with the items whose key is not in the skip list and starts it from the
    // first item. Does nothing for an empty list.
    void StartDownloads(const std::vector<Data>& items);
    // Asks the task to stop after its current chunk (it then ends Paused), ending at once a read
    // that waits for the server; with `wait`, blocks until it has ended. Empties the skip list.
    void StopDownload(bool wait);
    // Leaves items with this key out of the next StartDownloads.
    void AddSkipKey(const std::string& key);
    // Blocks until the task, if any, has ended; never rethrows what the task raised.
    void Wait();
    // Waits at most `timeout` for the task to end; true when no task runs any more.
    bool WaitFor(std::chrono::milliseconds timeout);

    // Any time.
    DownloadState GetState() const { return state.load(); }
    double GetProgress() const { return progress.load(); }
    // Also while the task runs.
    int32_t GetIndex() const { return index.load(); }
    const std::vector<Data>& GetQueue() const { return queue; }
    int64_t GetTotalSize() const { return totalSize; }
    // After the task has ended.
    int64_t GetCurrentSize() const { return currentSize.load(); }
    int64_t GetExpectedSize() const { return expectedSize.load(); }
    const std::string& GetChecksum() const { return checksum; }
    const std::vector<std::string>& GetChecksums() const { return checksums; }
    const std::string& GetExtension() const { return extension; }
    const std::vector<std::string>& GetExtensions() const { return extensions; }
    const std::vector<std::string>& GetSkipKeys() const { return skipKeys; }

private:
    void StopTask();
    void Run(bool single, const Data& item);
    enum class Resume
    {
        Fits,      // the reply continues the partial file as asked
        WholeBody, // the reply is the whole file: write it from the start
        AskAgain,  // the reply does not fit: ask for the whole file
        Refuse,    // the reply cannot be used at all
    };
    Resume JudgeReply(const Data& item, int64_t offset, std::string& why) const;
    void CopyBody(DestinationFile& file, const std::string& destination);
    void RefuseTransfer(const std::string& url);
    void HttpDownload(const Data& item, bool single);
    // One file of the run, in its steps: refuse an unsafe destination, find the resume offset,
    // transfer into the file, verify it, move on in the queue.
    void DownloadFile(const Data& item, bool single);
    bool RefuseUnsafeDestination(const std::string& destination);
    int64_t ResumeOffset(const Data& item);
    void TransferInto(DestinationFile& file, WrittenFileMd5& md5, const Data& item, bool single,
                      const std::string& url, int64_t offset);
    bool VerifyDownload(const Data& item, bool single, WrittenFileMd5& md5);
    void FinishFile(bool single);
    DownloadState EarlyEndState() const;
    std::string& ChecksumSlot(bool single);
    std::string& ExtensionSlot(bool single);

    std::future<void> task;
    std::atomic<bool> keepGoing{false};
    std::atomic<double> progress{0.0};
    std::atomic<DownloadState> state{DownloadState::Idle};
    HttpTransfer transfer;
    std::atomic<int64_t> currentSize{0};
    std::atomic<int64_t> expectedSize{0};
    std::string checksum;
    std::vector<std::string> checksums;
    std::string extension;
    std::vector<std::string> extensions;
    std::vector<Data> queue;
    std::atomic<int32_t> index{-1};
    int64_t totalSize = 0;
    std::vector<std::string> skipKeys;
};

} // namespace Velmora::UpdateManager
