#pragma once

#include <string>

namespace Velmora::IPC
{

// Has the privileged install helper run `command` (a shell command line whose inserted values are
// already quoted for the shell) as root. True only when the helper reports that the command ran
// successfully. Blocks until the helper answers, however long the command takes.
//
// Threads: called from the install thread only.
bool RunPrivileged(const std::string& command);

} // namespace Velmora::IPC
