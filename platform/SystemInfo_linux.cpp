#include "platform/SystemInfo.h"

#include <cerrno>
#include <mutex>

namespace Velmora::Platform
{

namespace
{
std::mutex overrideMutex;
std::optional<ProcTranslated> overrideAnswer;
} // namespace

ProcTranslated QueryProcTranslated()
{
    {
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (overrideAnswer)
            return *overrideAnswer;
    }
    // Linux runs no translated Intel code: the setting does not exist here, exactly as on an Intel
    // Mac, so callers take the native path.
    ProcTranslated answer;
    answer.success = false;
    answer.error = ENOENT;
    return answer;
}

void SetProcTranslatedForTesting(std::optional<ProcTranslated> answer)
{
    std::lock_guard<std::mutex> lock(overrideMutex);
    overrideAnswer = answer;
}

} // namespace Velmora::Platform
