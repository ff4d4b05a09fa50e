#pragma once

#include <string>

namespace Velmora::IPC
{

// Has the privileged install helper run `command` (a shell command line whose inserted values are
// already quoted for the shell) as root. True only when the helper reports that the command ran
// successfully. Blocks until the helper answers, however long the command takes.
//
// First asks the helper for its version (five tries, 30 ms each). When no helper answers, or it
// answers another version than the property list in the updater's Resources/ names, the helper
// carried in Resources/ is blessed (installed as the root daemon, an administrator asked when this
// process is not root's: platform/HelperBlessing.h). A blessing that fails or is refused fails the
// call and nothing is run. The command is then sent (five tries) and its reply waited for.
//
// Threads: called from the install thread only.
bool RunPrivileged(const std::string& command);

} // namespace Velmora::IPC
