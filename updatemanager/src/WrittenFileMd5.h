#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Poco
{
class DigestEngine;
}

namespace Velmora::UpdateManager
{

// OpenSSL's MD5 behind Poco's digest interface, or Poco's own engine when the library offers none;
// both give the same digest.
std::unique_ptr<Poco::DigestEngine> MakeMd5Engine();

// The MD5 of a file computed while the file is written, so that a finished download need not be
// read again. The blocks handed over are hashed on a worker thread of its own, overlapping the
// network and the disk. The digest covers the part of the file kept from before (read back from
// the file first) and then every block in the order given, so it is the file's MD5 exactly when
// the file consists of those bytes: the caller compares the count with the file's size.
//
// Threads: Start, Add, Finish and Abandon are called from one thread (the writer's).
class WrittenFileMd5
{
public:
    WrittenFileMd5() = default;
    // Stops the worker (after the block in hand) without giving a digest.
    ~WrittenFileMd5();
    WrittenFileMd5(const WrittenFileMd5&) = delete;
    WrittenFileMd5& operator=(const WrittenFileMd5&) = delete;

    // Starts the worker on the first `kept` bytes of the open file `fd` (read with pread, so the
    // file's position is not moved). False when the worker cannot be started.
    bool Start(int fd, int64_t kept);
    bool Started() const { return worker.joinable(); }

    // Hands over a block that has just been written to the file. It must stay unchanged until the
    // next call of Add, Drain, Finish or Abandon, which waits for it to be hashed first.
    void Add(const char* data, std::size_t size);
    // Waits until the last block handed over has been hashed, so that its memory can be reused.
    void Drain();

    // The writes no longer make up the file (one failed, or the position moved): there is no
    // digest to give any more.
    void Abandon();

    // Waits for every block, stops the worker and gives the digest as lower-case hexadecimal with
    // the number of bytes it covers; nothing when the digest was abandoned, the kept part could
    // not be read, or the worker never started.
    std::optional<std::pair<std::string, int64_t>> Finish();

private:
    void Run(int fd, int64_t kept);
    void WaitIdle(std::unique_lock<std::mutex>& lock);
    void Stop();

    std::mutex mutex;
    std::condition_variable changed;
    const char* pending = nullptr; // the block waiting to be hashed, or being hashed
    std::size_t pendingSize = 0;
    bool busy = false;     // the worker has a block (or the kept part) in hand
    bool stopping = false; // the worker ends once it is idle
    bool broken = false;   // the digest no longer describes the file
    int64_t hashed = 0;
    std::unique_ptr<Poco::DigestEngine> engine;
    std::thread worker;
};

} // namespace Velmora::UpdateManager
