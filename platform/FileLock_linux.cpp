/*
 * Holds an exclusive advisory flock on a regular file, created with mode 0600 when missing, for as
 * long as the object keeps its descriptor.
 */
#include "platform/FileLock.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>

namespace Velmora::Platform
{

FileLock::~FileLock()
{
    Unlock();
}

FileLock::Result FileLock::TryLock(const std::string& path, std::string* error)
{
    // Drops any lock held before, so one object never holds two.
    Unlock();
    std::string problem;
    FileHandle opened = OpenRegularFile(path, OpenFor::ReadWrite, problem, 0600);
    if (!opened.IsOpen())
    {
        if (error)
            *error = problem;
        return Result::Failed;
    }
    // Non-blocking: a lock held elsewhere fails at once with EWOULDBLOCK, reported as Busy without
    // setting error.
    if (::flock(opened.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        const int code = errno;
        if (code == EWOULDBLOCK)
            return Result::Busy;
        if (error)
            *error = std::strerror(code);
        return Result::Failed;
    }
    file = std::move(opened);
    return Result::Locked;
}

void FileLock::Unlock()
{
    // Closing the only descriptor of the open file releases the lock.
    file.Close();
}

} // namespace Velmora::Platform
