#pragma once

#include "basictools/CSingleton.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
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

// The word of a level as it appears in log lines and configuration files ("debug" ... "assert");
// empty for a value outside the table.
const char* LogLevelWord(LogLevel level);

// Receives every line that passes, final newline included. Called on the logging thread.
class LogListener
{
public:
    virtual void OnLogLine(const std::string& line) = 0;
};

// The process-wide logger. Nothing is written until LoadConfig switches an output on (console or
// log file); until then IsEnabled answers false and touches nothing.
//
// Threads: any thread may log. The category map is read and extended under the logger's mutex,
// which LoadConfig holds for its whole run. Each passing line reaches standard output in one
// write, so lines never mix but may come in any order.
class CLog : public CSingleton<CLog>
{
public:
    CLog();
    ~CLog() override;

    // Reads a log configuration file and replaces the configuration (thresholds, log file,
    // console). Texts go to standard output; a log file that opens takes standard output over
    // until the next LoadConfig or the logger's destruction, which give it back.
    void LoadConfig(const std::string& path, bool verbose, bool reportMissing);

    // A category the configuration does not name is added at "warning" on first use.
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

    // "[LOG] ms | thread | category | level | message\n", fields left-aligned and never cut.
    std::string FormatLine(std::string_view category, LogLevel level, const std::string& message) const;
    void Write(std::string_view category, LogLevel level, const std::string& message);

    void SetListener(LogListener* l) { listener.store(l); }

    // Read access for tests and diagnostics.
    std::map<std::string, LogLevel> Categories() const;
    std::string OutputFile() const;
    bool ExtendedFilename() const;
    bool LogInRelease() const { return logInRelease.load(); }
    bool Redirected() const { return redirected.load(); }
    std::chrono::system_clock::time_point StartTime() const { return startTime; }

    // The time stamp appended to an extended log file name, "1993_Jun_30_21-49-08" (ctime's
    // padding of a one-digit day stays: "1993_Jun__3_21-49-08"). Local time.
    static std::string FileTimeStamp(std::chrono::system_clock::time_point when);

private:
    // Gives standard output its own buffer back and closes the log file.
    void CloseLogFile();

    std::atomic<LogListener*> listener{nullptr};
    std::map<std::string, LogLevel, std::less<>> categories;
    std::string outputFile;
    bool extendedFilename = true;
    std::atomic<bool> logInRelease{false};
    std::atomic<bool> redirected{false};
    std::fstream file;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> startTime;
    mutable std::mutex mutex;

    // Standard output's own buffer while it writes into the log file.
    std::streambuf* savedStdout = nullptr;
    // outputFile already carries its folder and time stamp: a reload that keeps the
    // configuration must not stamp it twice.
    bool outputFileResolved = false;
    // Serialises the writes to standard output: once it writes into the log file it goes
    // through a file buffer, which is not safe for concurrent writers.
    std::mutex outputMutex;
};

// Shorthand: VLOG("web", LogLevel::Info, "text ", value).
#define VLOG(category, level, ...) CLog::GetInstance()->Log(category, level, __VA_ARGS__)
