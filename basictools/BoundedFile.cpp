#include "basictools/BoundedFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora
{

namespace
{

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd; }

private:
    int fd;
};

std::string ErrnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool CheckRegular(const struct stat& info, std::size_t maxSize, std::string& error)
{
    if (!S_ISREG(info.st_mode))
    {
        error = "not a regular file";
        return false;
    }
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > maxSize)
    {
        error = "larger than " + std::to_string(maxSize) + " bytes";
        return false;
    }
    return true;
}

} // namespace

bool ReadBoundedRegularFile(const std::string& path, std::size_t maxSize, std::string& text,
                            std::string& error)
{
    // Looked at before opening: opening some devices has effects of its own.
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0)
    {
        error = ErrnoText("cannot read");
        return false;
    }
    if (!CheckRegular(info, maxSize, error))
        return false;

    // Non-blocking and checked again: the path may have been swapped for a FIFO meanwhile.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.Get() < 0)
    {
        error = ErrnoText("cannot open");
        return false;
    }
    if (::fstat(file.Get(), &info) != 0)
    {
        error = ErrnoText("cannot read");
        return false;
    }
    if (!CheckRegular(info, maxSize, error))
        return false;

    // The file may grow while it is read: the bound holds for what is read, not for its size.
    std::string content;
    char buffer[16384];
    while (true)
    {
        const ssize_t count = ::read(file.Get(), buffer, sizeof(buffer));
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            error = ErrnoText("cannot read");
            return false;
        }
        if (count == 0)
            break;
        if (content.size() + static_cast<std::size_t>(count) > maxSize)
        {
            error = "larger than " + std::to_string(maxSize) + " bytes";
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    text.swap(content);
    return true;
}

} // namespace Velmora
