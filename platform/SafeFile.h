#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::Platform
{

// Files and folders that other local users could reach first. Downloads, confirm files and the
// TLS library's CA file live in shared folders such as /tmp, and what lands there is later
// installed as root: a symbolic link, FIFO or device planted at one of these paths must never
// redirect a write, hang a read or be taken for our file. Every such file goes through here.
//
// Threads: any thread may call these; a FileHandle belongs to one thread at a time.

// Owns one open file descriptor and closes it when it goes.
class FileHandle final
{
public:
    FileHandle() = default;
    explicit FileHandle(int descriptor) : fd(descriptor) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd(other.Release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsOpen() const { return fd >= 0; }
    int Get() const { return fd; }
    // Gives the descriptor up without closing it.
    int Release();
    // Closes now. False when the system reports an error on close (a write that did not reach the
    // file); the handle is closed either way.
    bool Close();

private:
    int fd = -1;
};

enum class OpenFor
{
    Read,          // an existing file, read only
    ReadWrite,     // read and write, created when missing, never truncated
    WriteTruncate, // write only, created when missing, emptied
    CreateNew,     // write only, created here: fails when anything exists at the path
};

// Opens `path` without following a symbolic link in its last element and without blocking on a
// FIFO or device, and keeps it only when it is a regular file. Files are created with `mode`
// (the process's umask applies). On failure the handle is closed and `problem` says why in a few
// words ("No such file or directory", "not a regular file", ...) and `errorNumber`, when given,
// the system's error number (0 for a file that is not a regular one).
FileHandle OpenRegularFile(const std::string& path, OpenFor how, std::string& problem, unsigned mode = 0644,
                           int* errorNumber = nullptr);

// Writes all `size` bytes, retrying after interruptions and short writes. False on any error, with
// the system's text in `problem` when given.
bool WriteAll(int fd, const void* data, std::size_t size, std::string* problem = nullptr);

// Reads from the current position to the end of the file. Nothing when a read fails or the file
// holds more than `limit` bytes; `tooLarge`, when given, tells which.
std::optional<std::string> ReadAtMost(int fd, std::size_t limit, bool* tooLarge = nullptr);

// Reads a whole file that others may have placed or named (an installed product's files, a path
// taken from a definition file). Only a regular file is read: a FIFO or a device in its place is
// never opened for reading, so the caller cannot hang on it, and a file larger than `maxSize`
// bytes is refused before it is read into memory. Links are followed; nothing is ever written.
// False with a short reason in `error` when the file is missing, of another kind, too large or
// unreadable; `text` is then left as it was.
bool ReadRegularFile(const std::string& path, std::size_t maxSize, std::string& text, std::string& error);

// Sets the permission bits of an open file.
bool SetPermissions(int fd, unsigned mode);

// Cuts or extends an open file to `size` bytes.
bool Resize(int fd, int64_t size);

// Why `folder` is not fit to hold files that are later trusted: it must be a real folder (not a
// symbolic link) owned by the current user or by root, and writable by nobody else. Empty when it
// is fit. An empty `folder` means the working folder.
std::string PrivateFolderProblem(const std::string& folder);

// Makes `folder` with `mode` (its parent must exist) and checks the result as PrivateFolderProblem
// does. Empty when the folder was made and is fit; otherwise why not: the system's text when it
// could not be made, with the error number in `makeError` (EEXIST when something was already
// there), or the problem of the folder made, with `makeError` 0.
std::string MakePrivateFolder(const std::string& folder, unsigned mode, int* makeError = nullptr);

} // namespace Velmora::Platform
