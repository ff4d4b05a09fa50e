#pragma once

#include "basictools/CSingleton.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

enum class LogLevel : int32_t
{
    Debug = 0,
    Info = 1,
    Notice = 2,
    Warning = 3,
    Error = 4,
    Except = 5,
    Assert = 6,
};

// The word of a level as it appears in log lines and configuration files ("debug" ... "assert").
const char* LogLevelWord(LogLevel level);

// Receives every line that passes, final newline included.
class LogListener
{
public:
    virtual void OnLogLine(const std::string& line) = 0;
};

// The process-wide logger. Any thread may log. Nothing is written until LoadConfig switches an
// output on (console or log file); until then IsEnabled answers false and touches nothing.
class CLog : public CSingleton<CLog>
{
public:
    CLog();
    ~CLog() override;

    // Reads a log configuration file and replaces the configuration (thresholds, log file, console).
    void LoadConfig(const std::string& path, bool verbose, bool reportMissing);

    bool IsEnabled(std::string_view category, LogLevel level);

    // Formats the items only when the message passes.
    template <typename... Items> void Log(std::string_view category, LogLevel level, const Items&... items)
    {
        if (!IsEnabled(category, level))
            return;
        std::ostringstream message;
        (message << ... << items);
        Write(category, level, message.str());
    }
    void Log(std::string_view category, LogLevel level, const char* message)
    {
        if (!IsEnabled(category, level))
            return;
        Write(category, level, message ? message : "");
    }

    std::string FormatLine(std::string_view category, LogLevel level, const std::string& message) const;
    void Write(std::string_view category, LogLevel level, const std::string& message);

    void SetListener(LogListener* l) { listener = l; }

    // Read access for tests and diagnostics.
    std::map<std::string, LogLevel> Categories();
    const std::string& OutputFile() const { return outputFile; }
    bool ExtendedFilename() const { return extendedFilename; }
    bool LogInRelease() const { return logInRelease; }
    bool Redirected() const { return redirected; }
    std::chrono::system_clock::time_point StartTime() const { return startTime; }

    // The time stamp appended to an extended log file name, "1993_Jun_30_21-49-08".
    static std::string FileTimeStamp(std::chrono::system_clock::time_point when);

private:
    LogListener* listener = nullptr;
    std::map<std::string, LogLevel, std::less<>> categories;
    std::string outputFile;
    bool extendedFilename = true;
    bool logInRelease = false;
    bool redirected = false;
    std::fstream file;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> startTime;
    std::mutex mutex;
    std::streambuf* savedStdout = nullptr;
};

// Shorthand: VLOG("web", LogLevel::Info, "text ", value).
#define VLOG(category, level, ...) CLog::GetInstance()->Log(category, level, __VA_ARGS__)
