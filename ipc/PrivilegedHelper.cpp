#include "ipc/PrivilegedHelper.h"

#include "basictools/CLog.h"

namespace Velmora::IPC
{

// The helper and its message clients are not part of this build yet. Saying so, and failing, keeps
// an install that needs root from being reported as done.
bool RunPrivileged(const std::string& command)
{
    CLog::GetInstance()->Log("install", LogLevel::Error,
                             "The privileged install helper is not available; not running: ", command);
    return false;
}

} // namespace Velmora::IPC
