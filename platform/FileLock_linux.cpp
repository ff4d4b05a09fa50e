#include "platform/FileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Platform
{

FileLock::~FileLock()
{
    Unlock();
}

FileLock::Result FileLock::TryLock(const std::string& path, std::string* error)
{
    Unlock();
    // Non-blocking open: a FIFO planted under the name must not hang the caller.
    int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (file < 0)
    {
        if (error)
            *error = std::strerror(errno);
        return Result::Failed;
    }
    struct stat info
    {
    };
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode))
    {
        if (error)
            *error = "not a regular file";
        ::close(file);
        return Result::Failed;
    }
    if (::flock(file, LOCK_EX | LOCK_NB) != 0)
    {
        const int code = errno;
        ::close(file);
        if (code == EWOULDBLOCK)
            return Result::Busy;
        if (error)
            *error = std::strerror(code);
        return Result::Failed;
    }
    fd = file;
    return Result::Locked;
}

void FileLock::Unlock()
{
    if (fd < 0)
        return;
    // Closing the only descriptor of the open file releases the lock.
    ::close(fd);
    fd = -1;
}

} // namespace Velmora::Platform
