#include "basictools/CLog.h"

#include <iomanip>
#include <iostream>
#include <pthread.h>

namespace
{
const char* const kLevelWords[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
const char kEscape = 27;
} // namespace

const char* LogLevelWord(LogLevel level)
{
    auto index = static_cast<uint32_t>(level);
    return index < 7 ? kLevelWords[index] : "";
}

CLog::CLog()
{
    std::cout.clear();
    startTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

CLog::~CLog()
{
    if (redirected && savedStdout)
        std::cout.rdbuf(savedStdout);
    if (file.is_open())
        file.close();
}

bool CLog::IsEnabled(std::string_view category, LogLevel level)
{
    if (!logInRelease && !redirected)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = categories.find(category);
    if (found != categories.end())
        return level >= found->second;
    // A category the configuration does not name lets warnings and worse through from now on.
    categories.emplace(std::string(category), LogLevel::Warning);
    return static_cast<int32_t>(level) > 2;
}

std::string CLog::FormatLine(std::string_view category, LogLevel level, const std::string& message) const
{
    auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - startTime)
            .count() /
        1000;
    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << elapsed << " | " << std::setw(5)
         << reinterpret_cast<const void*>(pthread_self()) << " | " << std::setw(15) << category << " | "
         << std::setw(6) << LogLevelWord(level) << " | " << message << '\n';
    return line.str();
}

void CLog::Write(std::string_view category, LogLevel level, const std::string& message)
{
    std::string line = FormatLine(category, level, message);
    if (redirected && file.is_open())
    {
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cout.flush();
    }
    else if (logInRelease)
    {
        std::string out;
        if (level == LogLevel::Warning)
            out = std::string(1, kEscape) + "[1;33m";
        else if (level == LogLevel::Error)
            out = std::string(1, kEscape) + "[1;31m";
        out += line;
        out += kEscape;
        out += "[0m";
        std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
        std::cout.flush();
    }
    if (listener)
        listener->OnLogLine(line);
}

std::map<std::string, LogLevel> CLog::Categories()
{
    std::lock_guard<std::mutex> lock(mutex);
    return {categories.begin(), categories.end()};
}
