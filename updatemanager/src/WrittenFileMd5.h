#pragma once

#include <array>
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
// OpenSSL's SHA-256 behind Poco's digest interface.
std::unique_ptr<Poco::DigestEngine> MakeSha256Engine();

// The MD5 of a file (and, when asked, its SHA-256 for the release signature) computed while the
// file is written, so that a finished download need not be read again. The blocks handed over are hashed on a
// worker thread of its own, overlapping the network and the disk. The digest covers the part of the file kept
// from before (read back from the file first) and then every block in the order given, so it is the file's
// MD5 exactly when the file consists of those bytes: the caller compares the count with the file's size.
//
// Up to kQueueDepth blocks may be in the worker's hands at once, so the worker goes on with the next
// block as soon as one is done instead of waiting for the writer to wake up and hand it over: the
// digest is the slower side of a fast download, and every pause of it lengthens the download.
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
    // file's position is not moved); with `sha256` every byte also goes to a SHA-256 digest. False
    // when the worker cannot be started.
    bool Start(int fd, int64_t kept, bool sha256 = false);
    bool Started() const { return worker.joinable(); }

    // Blocks handed over but possibly not hashed yet.
    static constexpr std::size_t kQueueDepth = 2;

    // Hands over a block that has just been written to the file. It must stay unchanged until
    // kQueueDepth more blocks have been handed over, or Drain, Finish or Abandon returned: each Add
    // first waits until fewer than kQueueDepth blocks are in the worker's hands. A writer that
    // cycles through kQueueDepth + 1 buffers can therefore fill one while the others are hashed.
    void Add(const char* data, std::size_t size);
    // Waits until every block handed over has been hashed, so that their memory can be reused.
    void Drain();

    // The writes no longer make up the file (one failed, or the position moved): there is no
    // digest to give any more.
    void Abandon();

    // Waits for every block, stops the worker and gives the digest as lower-case hexadecimal with
    // the number of bytes it covers; nothing when the digest was abandoned, the kept part could
    // not be read, or the worker never started.
    std::optional<std::pair<std::string, int64_t>> Finish();
    // After a Finish that gave a digest: the SHA-256 of the same bytes as lower-case hexadecimal;
    // "" when Start was not asked for it.
    const std::string& Sha256() const { return sha256Hex; }

private:
    void Run(int fd, int64_t kept);
    bool HashKept(int fd, int64_t kept);
    void Update(const char* data, std::size_t size);
    void WaitIdle(std::unique_lock<std::mutex>& lock);
    void Stop();

    struct Block
    {
        const char* data = nullptr;
        std::size_t size = 0;
    };

    std::mutex mutex;
    std::condition_variable work; // the worker waits for a block (or the stop)
    std::condition_variable room; // the writer waits for the worker to finish blocks
    // Blocks handed over, in order: queue[first] is being hashed (or is next), `queued` in all.
    std::array<Block, kQueueDepth> queue{};
    std::size_t first = 0;
    std::size_t queued = 0;
    bool readingKept = false; // the worker is still reading the kept part from the file
    bool stopping = false;    // the worker ends after the block in hand, leaving the queued ones
    bool broken = false;      // the digest no longer describes the file
    int64_t hashed = 0;
    std::unique_ptr<Poco::DigestEngine> engine;
    std::unique_ptr<Poco::DigestEngine> sha256Engine; // null unless asked for
    std::string sha256Hex;
    std::thread worker;
};

} // namespace Velmora::UpdateManager
