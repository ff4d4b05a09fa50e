#pragma once

#include "basictools/CLog.h"
#include "support/TempDir.h"

#include <mutex>
#include <string>
#include <vector>

// Every log line that passes, from any thread, for tests that check what was logged.
//
// Start() loads a small logger configuration and listens; Stop() stops listening. A fixture calls
// them from SetUp and TearDown (the destructor stops too, if the test did not), so that threads
// still running after the test no longer reach a collector that is going away.
class LogCapture final : public LogListener
{
public:
    // `category`: the one that Find and the two-argument Count look at; empty for every category.
    explicit LogCapture(std::string category = {});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // `levels`: lines "<category> <level>" of the configuration, e.g. "web debug\ntiming notice\n";
    // they pass in release builds too.
    void Start(const std::string& levels);
    void Stop();

    void OnLogLine(const std::string& line) override;
    std::vector<std::string> Lines();
    // The lines so far; the capture starts again empty.
    std::vector<std::string> Take();
    void Clear();

    // Lines at the level word whose text contains `text`.
    std::vector<std::string> Find(const std::string& level, const std::string& text);
    // Number of lines of exactly this category and level whose message is exactly `message`.
    int Count(const std::string& category, const std::string& level, const std::string& message);
    int Count(const std::string& level, const std::string& message)
    {
        return Count(homeCategory, level, message);
    }
    int CountCategory(const std::string& category);
    int CountContaining(const std::string& text);
    bool Contains(const std::string& text) { return CountContaining(text) > 0; }

private:
    const std::string homeCategory;
    TempDir configDir;
    bool listening = false;
    std::mutex mutex;
    std::vector<std::string> lines;
};
