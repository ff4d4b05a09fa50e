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

WrittenFileMd5::~WrittenFileMd5()
{
    Stop();
}

bool WrittenFileMd5::Start(int fd, int64_t kept)
{
    if (worker.joinable())
        return false;
    try
    {
        engine = MakeMd5Engine();
        busy = kept > 0;
        worker = std::thread([this, fd, kept] { Run(fd, kept); });
        return true;
    }
    catch (const std::exception&)
    {
        // Without a worker the caller reads the finished file instead.
        busy = false;
        engine.reset();
        return false;
    }
}

void WrittenFileMd5::Run(int fd, int64_t kept)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (kept > 0)
    {
        lock.unlock();
        std::vector<char> block(KeptBlockSize);
        int64_t done = 0;
        bool ok = true;
        while (done < kept)
        {
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (stopping || broken)
                {
                    ok = false;
                    break;
                }
            }
            const auto want = static_cast<std::size_t>(std::min<int64_t>(kept - done, KeptBlockSize));
            const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                ok = false;
                break;
            }
            engine->update(block.data(), static_cast<std::size_t>(got));
            done += got;
        }
        lock.lock();
        hashed = done;
        if (!ok)
            broken = true;
        busy = false;
        changed.notify_all();
    }
    while (true)
    {
        changed.wait(lock, [this] { return pending != nullptr || stopping; });
        if (pending == nullptr)
            return;
        const char* data = pending;
        const std::size_t size = pendingSize;
        const bool skip = broken;
        lock.unlock();
        if (!skip)
            engine->update(data, size);
        lock.lock();
        hashed += static_cast<int64_t>(size);
        pending = nullptr;
        busy = false;
        changed.notify_all();
    }
}

void WrittenFileMd5::WaitIdle(std::unique_lock<std::mutex>& lock)
{
    changed.wait(lock, [this] { return !busy; });
}

void WrittenFileMd5::Add(const char* data, std::size_t size)
{
    if (!worker.joinable() || size == 0)
        return;
    std::unique_lock<std::mutex> lock(mutex);
    WaitIdle(lock);
    pending = data;
    pendingSize = size;
    busy = true;
    changed.notify_all();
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
    // The block in hand may be reused by the caller as soon as this returns.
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
    changed.notify_all();
    // The worker ends after the block in hand, if any; a kept part still being read is left.
    worker.join();
}

} // namespace Velmora::UpdateManager
