#include "updatemanager/src/WrittenFileMd5.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/MD5Engine.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace Velmora::UpdateManager
{

namespace
{

// Reads of the kept part: large enough for few calls, small enough to stay in the cache between
// the read and the digest.
constexpr std::size_t KeptBlockSize = 256 * 1024;

} // namespace

std::unique_ptr<Poco::DigestEngine> MakeMd5Engine()
{
    // OpenSSL's MD5 keeps pace with md5sum, where Poco's own engine is about an eighth slower.
    try
    {
        return std::make_unique<Poco::Crypto::DigestEngine>("MD5");
    }
    catch (const Poco::Exception&)
    {
        return std::make_unique<Poco::MD5Engine>();
    }
}

std::unique_ptr<Poco::DigestEngine> MakeSha256Engine()
{
    return std::make_unique<Poco::Crypto::DigestEngine>("SHA256");
}

WrittenFileMd5::~WrittenFileMd5()
{
    Stop();
}

bool WrittenFileMd5::Start(int fd, int64_t kept, bool sha256)
{
    if (worker.joinable())
        return false;
    try
    {
        engine = MakeMd5Engine();
        sha256Engine = sha256 ? MakeSha256Engine() : nullptr;
        sha256Hex.clear();
        readingKept = kept > 0;
        worker = std::thread([this, fd, kept] { Run(fd, kept); });
        return true;
    }
    catch (const std::exception&)
    {
        // Without a worker the caller reads the finished file instead.
        readingKept = false;
        engine.reset();
        sha256Engine.reset();
        return false;
    }
}

// The first `kept` bytes of the file; false when they cannot all be read or the digest was
// stopped or abandoned meanwhile.
bool WrittenFileMd5::HashKept(int fd, int64_t kept)
{
    std::vector<char> block(KeptBlockSize);
    int64_t done = 0;
    while (done < kept)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopping || broken)
                return false;
        }
        const auto want = static_cast<std::size_t>(std::min<int64_t>(kept - done, KeptBlockSize));
        const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        Update(block.data(), static_cast<std::size_t>(got));
        done += got;
        std::lock_guard<std::mutex> guard(mutex);
        hashed = done;
    }
    return true;
}

void WrittenFileMd5::Run(int fd, int64_t kept)
{
    const bool keptRead = kept <= 0 || HashKept(fd, kept);
    std::unique_lock<std::mutex> lock(mutex);
    if (!keptRead)
        broken = true;
    readingKept = false;
    room.notify_one();
    while (true)
    {
        work.wait(lock, [this] { return queued > 0 || stopping; });
        if (stopping)
            return;
        // The block stays in the queue while it is hashed: the writer must not reuse it yet.
        const Block block = queue[first];
        const bool skip = broken;
        lock.unlock();
        if (!skip)
            Update(block.data, block.size);
        lock.lock();
        hashed += static_cast<int64_t>(block.size);
        first = (first + 1) % kQueueDepth;
        --queued;
        room.notify_one();
    }
}

void WrittenFileMd5::Update(const char* data, std::size_t size)
{
    engine->update(data, size);
    if (sha256Engine)
        sha256Engine->update(data, size);
}

void WrittenFileMd5::WaitIdle(std::unique_lock<std::mutex>& lock)
{
    room.wait(lock, [this] { return queued == 0 && !readingKept; });
}

void WrittenFileMd5::Add(const char* data, std::size_t size)
{
    if (!worker.joinable() || size == 0)
        return;
    std::unique_lock<std::mutex> lock(mutex);
    room.wait(lock, [this] { return queued < kQueueDepth; });
    queue[(first + queued) % kQueueDepth] = {data, size};
    ++queued;
    work.notify_one();
}

void WrittenFileMd5::Drain()
{
    if (!worker.joinable())
        return;
    std::unique_lock<std::mutex> lock(mutex);
    WaitIdle(lock);
}

void WrittenFileMd5::Abandon()
{
    if (!worker.joinable())
        return;
    std::unique_lock<std::mutex> lock(mutex);
    broken = true;
    // The blocks in hand may be reused by the caller as soon as this returns.
    WaitIdle(lock);
}

std::optional<std::pair<std::string, int64_t>> WrittenFileMd5::Finish()
{
    if (!worker.joinable())
        return std::nullopt;
    bool usable = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        WaitIdle(lock);
        usable = !broken;
    }
    Stop();
    if (!usable)
        return std::nullopt;
    if (sha256Engine)
        sha256Hex = Poco::DigestEngine::digestToHex(sha256Engine->digest());
    return std::make_pair(Poco::DigestEngine::digestToHex(engine->digest()), hashed);
}

void WrittenFileMd5::Stop()
{
    if (!worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    work.notify_one();
    // The worker ends after the block in hand, if any, leaving the queued ones; a kept part still
    // being read is left.
    worker.join();
}

} // namespace Velmora::UpdateManager
