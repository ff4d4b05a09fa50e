#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Helpers of the messaging and helper tests: other users, processes run as them, and listeners
// that belong to them.
namespace IpcTest
{

// A system user made with useradd for the test, removed with userdel at scope exit. Tests running
// in parallel take turns at the user database.
class TestUser
{
public:
    TestUser();
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& Name() const { return name; }
    uid_t Uid() const { return uid; }
    gid_t Gid() const { return gid; }

private:
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct ChildResult
{
    int exitCode = -1; // -1 when the child did not exit normally
    std::string output;
};

// A program started as a given user (supplementary groups dropped), its standard output read
// through a pipe, its standard error the test's.
class Child
{
public:
    Child(uid_t uid, gid_t gid, const std::string& program, const std::vector<std::string>& arguments);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid; }
    // Reads the output to its end and waits for the child.
    ChildResult Wait();

private:
    pid_t pid = -1;
    int outputFd = -1;
};

ChildResult RunAs(uid_t uid, gid_t gid, const std::string& program,
                  const std::vector<std::string>& arguments);

// A process that listens on a local socket at `path` with the credentials of `uid`: the socket is
// bound as root (so that it can lie in a folder only root may write into), then the process becomes
// the user and listens. It accepts nobody and ends at scope exit, removing the socket.
class ForeignListener
{
public:
    ForeignListener(const std::string& path, uid_t uid, gid_t gid);
    ~ForeignListener();
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

private:
    std::string path;
    pid_t pid = -1;
    int stopFd = -1;
};

// A name no other test process uses at the same time.
std::string UniqueName(const std::string& stem);

} // namespace IpcTest
