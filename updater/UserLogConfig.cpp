#include "updater/UserLogConfig.h"

#include "basictools/CLog.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace Velmora::Updater
{

void LoadUserLogConfig()
{
    const char* path = std::getenv(kLogConfigVariable);
    LoadUserLogConfig(path ? path : "");
}

void LoadUserLogConfig(const std::string& path)
{
    if (path.empty())
        return;
    // A pipe or a device would hold the reader at start, or feed it without end: the updater
    // would never get to its window. Only a regular file (or a link to one) is a configuration.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    {
        std::cout << "Conf file " << path << " not found." << '\n';
        return;
    }
    CLog::GetInstance()->LoadConfig(path, false, true);
}

} // namespace Velmora::Updater
