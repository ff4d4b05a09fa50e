/*
 * Wraps Linux file calls so that what sits at a path cannot lead them astray. FileHandle owns one
 * descriptor and closes it when destroyed or reassigned. OpenRegularFile and ReadRegularFile open
 * without blocking and keep only regular files; OpenRegularFile also refuses a final symbolic
 * link. WriteAll and ReadAtMost loop over short transfers and interrupted calls.
 * PrivateFolderProblem judges whether a folder may hold private files, and MakePrivateFolder
 * creates a folder and then applies that same judgment to it.
 */
#include "platform/SafeFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Platform
{

FileHandle::~FileHandle()
{
    Close();
}

// Self-move is skipped because Close would otherwise drop the very descriptor about to be taken;
// otherwise the old descriptor is closed first and `other` is left at -1.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other)
    {
        Close();
        fd = other.Release();
    }
    return *this;
}

int FileHandle::Release()
{
    // Hands the descriptor to the caller and leaves -1 behind, so this handle no longer closes it.
    return std::exchange(fd, -1);
}

bool FileHandle::Close()
{
    // Taking the descriptor out first leaves the handle empty even when close fails; an already
    // empty handle reports success without a call.
    const int closing = Release();
    // No retry after EINTR: on Linux the descriptor is gone whatever close reports.
    return closing < 0 || ::close(closing) == 0;
}

FileHandle OpenRegularFile(const std::string& path, OpenFor how, std::string& problem, unsigned mode,
                           int* errorNumber)
{
    int ignored = 0;
    // Callers that pass no errorNumber still get somewhere to write, so the code below can set
    // `error` without checking.
    int& error = errorNumber ? *errorNumber : ignored;
    error = 0;
    // O_NONBLOCK: opening a planted FIFO must not wait for a writer or reader; it has no effect
    // on the regular files we keep.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Every mode adds its access flags to O_NOFOLLOW, so a symbolic link as the last path
    // component makes open fail; ReadWrite and WriteTruncate create a missing file, and CreateNew
    // fails when the file already exists.
    switch (how)
    {
    case OpenFor::Read:
        flags |= O_RDONLY;
        break;
    case OpenFor::ReadWrite:
        flags |= O_RDWR | O_CREAT;
        break;
    case OpenFor::WriteTruncate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case OpenFor::CreateNew:
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
    }
    // `mode` matters only when the file gets created, and the process umask still narrows it.
    FileHandle file(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
    if (!file.IsOpen())
    {
        error = errno;
        problem = std::strerror(error);
        return file;
    }
    struct stat info = {};
    // The type is checked on the opened descriptor rather than the path, so it describes the file
    // actually opened; a non-regular file leaves `error` at 0 with only `problem` set, and in both
    // failures the returned handle is already closed.
    if (::fstat(file.Get(), &info) != 0)
    {
        error = errno;
        problem = std::strerror(error);
        file.Close();
    }
    else if (!S_ISREG(info.st_mode))
    {
        problem = "not a regular file";
        file.Close();
    }
    return file;
}

bool WriteAll(int fd, const void* data, std::size_t size, std::string* problem)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0)
    {
        // A short write advances and tries again: with size 10 and a write of 4, `next` moves 4
        // bytes on and 6 remain; a write of 0 counts as failure so the loop cannot spin forever.
        const ssize_t written = ::write(fd, next, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            if (problem)
                *problem = written < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads to end of file and gives up on a read error or when the total would pass `limit`: with
// limit 20000, the first 16384-byte block fits, but a second one makes 32768 and sets tooLarge; a
// total exactly equal to limit is accepted, and limit 0 accepts only an empty file.
std::optional<std::string> ReadAtMost(int fd, std::size_t limit, bool* tooLarge)
{
    if (tooLarge)
        *tooLarge = false;
    std::string text;
    char block[16384];
    for (;;)
    {
        const ssize_t count = ::read(fd, block, sizeof(block));
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (count == 0)
            return text;
        if (text.size() + static_cast<std::size_t>(count) > limit)
        {
            if (tooLarge)
                *tooLarge = true;
            return std::nullopt;
        }
        text.append(block, static_cast<std::size_t>(count));
    }
}

namespace
{

std::string ErrnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool IsRegularWithin(const struct stat& info, std::size_t maxSize, std::string& error)
{
    if (!S_ISREG(info.st_mode))
    {
        error = "not a regular file";
        return false;
    }
    // A negative size is refused as well as one above maxSize.
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > maxSize)
    {
        error = "larger than " + std::to_string(maxSize) + " bytes";
        return false;
    }
    return true;
}

} // namespace

bool ReadRegularFile(const std::string& path, std::size_t maxSize, std::string& text, std::string& error)
{
    // Looked at before opening: opening some devices has effects of its own.
    struct stat info = {};
    // stat follows a symbolic link here, so a link to a regular file is read.
    if (::stat(path.c_str(), &info) != 0)
    {
        error = ErrnoText("cannot read");
        return false;
    }
    if (!IsRegularWithin(info, maxSize, error))
        return false;

    // Non-blocking and checked again: the path may have been swapped for a FIFO meanwhile.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.IsOpen())
    {
        error = ErrnoText("cannot open");
        return false;
    }
    if (::fstat(file.Get(), &info) != 0)
    {
        error = ErrnoText("cannot read");
        return false;
    }
    if (!IsRegularWithin(info, maxSize, error))
        return false;

    // The file may grow while it is read: the bound holds for what is read, not for its size.
    bool tooLarge = false;
    std::optional<std::string> content = ReadAtMost(file.Get(), maxSize, &tooLarge);
    if (!content)
    {
        error = tooLarge ? "larger than " + std::to_string(maxSize) + " bytes" : ErrnoText("cannot read");
        return false;
    }
    // The swap gives the read bytes to the caller without copying them again.
    text.swap(*content);
    return true;
}

bool SetPermissions(int fd, unsigned mode)
{
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

bool Resize(int fd, int64_t size)
{
    // A negative size is refused without calling ftruncate.
    return size >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

std::string PrivateFolderProblem(const std::string& folder)
{
    // An empty folder name means the current directory.
    const std::string path = folder.empty() ? "." : folder;
    struct stat info = {};
    // lstat reports a symbolic link itself instead of what it points to, which the next check
    // relies on.
    if (::lstat(path.c_str(), &info) != 0)
        return std::string("cannot be examined: ") + std::strerror(errno);
    if (S_ISLNK(info.st_mode))
        return "is a symbolic link";
    if (!S_ISDIR(info.st_mode))
        return "is not a folder";
    // The folder must belong to the effective user or to root.
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by other users";
    return {};
}

std::string MakePrivateFolder(const std::string& folder, unsigned mode, int* makeError)
{
    if (makeError)
        *makeError = 0;
    // An existing folder makes mkdir fail with EEXIST and is not judged; makeError lets the caller
    // tell that case apart. An empty result means success.
    if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0)
    {
        const int error = errno;
        if (makeError)
            *makeError = error;
        return std::strerror(error);
    }
    return PrivateFolderProblem(folder);
}

} // namespace Velmora::Platform
