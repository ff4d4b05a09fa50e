#pragma once

#include "basictools/CLog.h"
#include "support/TempDir.h"

#include <mutex>
#include <ostream>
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
    // Listens under the configuration the logger already has, for tests of the logger itself.
    void Listen();
    void Stop();

    // One line "[LOG] time | thread | category | level | message" split into its fields (the
    // message without its final newline); a line of another shape is all message.
    struct Entry
    {
        std::string category;
        std::string level;
        std::string message;
        bool operator==(const Entry&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Entry& entry)
        {
            return out << entry.category << " | " << entry.level << " | " << entry.message;
        }
    };

    void OnLogLine(const std::string& line) override;
    std::vector<std::string> Lines();
    // The lines so far; the capture starts again empty.
    std::vector<std::string> Take();
    // The lines so far of `category` (of every category when empty), split; the capture starts
    // again empty.
    std::vector<Entry> TakeEntries(const std::string& category = {});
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
