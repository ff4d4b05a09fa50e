#pragma once

#include "platform/SafeFile.h"

#include <string>

namespace Velmora::Platform
{

// An exclusive advisory lock on a file (flock), held while the object lives. The descriptor is
// closed on exec, so a process started by replacing this one does not inherit the lock.
//
// Threads: one owner; not shared between threads.
class FileLock final
{
public:
    enum class Result
    {
        Locked, // this object holds the lock now
        Busy,   // another open file (in this process or another) holds it
        Failed, // the file could not be opened or locked; see the error text
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens the regular file at `path`, creating it (mode 0600) when missing and never through a
    // symbolic link, and tries to lock it without waiting. The file is left in place when the lock
    // goes: removing it would let two processes lock two different files of the same name.
    Result TryLock(const std::string& path, std::string* error);
    bool IsLocked() const { return file.IsOpen(); }
    void Unlock();

private:
    FileHandle file;
};

} // namespace Velmora::Platform
