#include "basictools/CLog.h"

// Placeholder until the configuration reader lands.
void CLog::LoadConfig(const std::string&, bool, bool) {}

std::string CLog::FileTimeStamp(std::chrono::system_clock::time_point)
{
    return {};
}
