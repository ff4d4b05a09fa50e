/*
 * Filters log lines by category threshold, formats them and writes them to standard output, which
 * may have been redirected into the log file, with a copy to an optional listener. IsEnabled gates
 * each call before any formatting. Write formats outside any lock and takes the output lock only
 * for the write itself. CloseLogFile undoes a redirection and runs with the output lock held.
 */
#include "basictools/CLog.h"

#include <iomanip>
#include <iostream>
#include <pthread.h>

namespace
{
// Indexed by the LogLevel value, Debug first; LogLevelWord guards the index.
const char* const kLevelWords[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
constexpr char kEscape = 27;
constexpr const char* kBoldYellow = "[1;33m";
constexpr const char* kBoldRed = "[1;31m";
constexpr const char* kResetColour = "[0m";
} // namespace

const char* LogLevelWord(LogLevel level)
{
    auto index = static_cast<uint32_t>(level);
    return index < 7 ? kLevelWords[index] : "";
}

// The start time is the zero of each line's elapsed milliseconds and stamps the log file name.
CLog::CLog()
{
    std::cout.clear();
    startTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

CLog::~CLog()
{
    // Standard output must not be left writing into a buffer that dies with the logger.
    std::lock_guard<std::mutex> output(outputMutex);
    CloseLogFile();
}

void CLog::CloseLogFile()
{
    if (savedStdout)
    {
        std::cout.flush();
        std::cout.rdbuf(savedStdout);
        std::cout.clear();
        savedStdout = nullptr;
    }
    if (file.is_open())
        file.close();
    redirected = false;
}

// Skips the lock when no output is switched on. An unnamed category is added at Warning and
// answers level > 2: Info on a new "web" returns false, and later calls find its Warning entry.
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
    // Milliseconds since the logger's start, truncated: 2 500 900 µs gives 2500.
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
    // The log file gets the line without colour sequences.
    if (redirected)
    {
        std::lock_guard<std::mutex> output(outputMutex);
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cout.flush();
    }
    else if (logInRelease)
    {
        // Console only: warnings and errors get a colour prefix, and the reset sequence follows
        // every line.
        std::string out;
        if (level == LogLevel::Warning)
            out = std::string(1, kEscape) + kBoldYellow;
        else if (level == LogLevel::Error)
            out = std::string(1, kEscape) + kBoldRed;
        out += line;
        out += kEscape;
        out += kResetColour;
        std::lock_guard<std::mutex> output(outputMutex);
        std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
        std::cout.flush();
    }
    // The listener receives the plain line, outside the output lock.
    if (LogListener* l = listener.load())
        l->OnLogLine(line);
}

std::map<std::string, LogLevel> CLog::Categories() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return {categories.begin(), categories.end()};
}

std::string CLog::OutputFile() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return outputFile;
}

bool CLog::ExtendedFilename() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return extendedFilename;
}
