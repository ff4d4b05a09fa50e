#pragma once

#include <string>
#include <vector>

namespace Velmora::Platform
{

// Local commands: a child process started from a program and an explicit argument list, with no
// shell in between, so that every argument reaches the program as one word whatever it contains.
// The child inherits the caller's environment, working folder and standard streams.
//
// Threads: any thread may call these; each call blocks its caller until the child has ended.

// The wait status reported when the program cannot be started at all: the status of a child that
// exited with code 127, as a shell reports a command it cannot run.
constexpr int kStartFailureStatus = 127 << 8;

// Runs `program` with `arguments` (argument 0 is `program` itself) and waits for it. A program
// name without a "/" is looked up in the executable search path. Returns the raw wait status: 0
// when the program exited with code 0; exit code N gives N * 256. When the program cannot be
// started the result is kStartFailureStatus and `startError` (when given) receives the reason.
int RunProcess(const std::string& program, const std::vector<std::string>& arguments,
               std::string* startError = nullptr);

// As RunProcess, and collects what the child writes to its standard output into `output`.
int RunProcessCapture(const std::string& program, const std::vector<std::string>& arguments,
                      std::string& output, std::string* startError = nullptr);

// Exit code of a wait status: the code for a normal exit, 128 + signal number for a child killed by
// a signal (as shells report it).
int ExitCodeOf(int waitStatus);

} // namespace Velmora::Platform
