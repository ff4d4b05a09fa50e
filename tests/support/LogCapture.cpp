/*
 * Collects, under a mutex, every line the logger hands to its listener, and lets tests read, take
 * or count those lines. Start writes a logger configuration into a private temporary folder and
 * loads it before registering as listener, Listen registers under the configuration already
 * loaded, and Stop or the destructor unregisters. Lines are kept raw. SplitLine turns a line into
 * category, level and message for TakeEntries and Count, while Find, CountCategory and
 * CountContaining match substrings of the raw text.
 */
#include "support/LogCapture.h"

#include <utility>

namespace
{

// The fields of a line "[LOG] time | thread | category | level | message\n"; false (and the whole
// line as the message) for a line of another shape.
bool SplitLine(const std::string& line, LogCapture::Entry& entry)
{
    // Takes the four fields before the message, each ended by " | ", and leaves start just past
    // the fourth separator. E.g. "[LOG] t | 7 | web   | debug | hi\n" gives category "web   ",
    // level "debug" and the message "hi\n".
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (int i = 0; i < 4 && start != std::string::npos; ++i)
    {
        std::size_t bar = line.find(" | ", start);
        fields.push_back(line.substr(start, bar == std::string::npos ? bar : bar - start));
        start = bar == std::string::npos ? bar : bar + 3;
    }
    // With fewer than four separators, start ends at npos and the line is not split.
    const bool split = start != std::string::npos;
    // Drops trailing spaces only. A field made only of spaces gives npos + 1, which wraps to 0, so
    // the result is an empty string.
    auto trim = [](const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); };
    entry.category = split ? trim(fields[2]) : "";
    entry.level = split ? trim(fields[3]) : "";
    entry.message = split ? line.substr(start) : line;
    if (!entry.message.empty() && entry.message.back() == '\n')
        entry.message.pop_back();
    return split;
}

} // namespace

LogCapture::LogCapture(std::string category) : homeCategory(std::move(category)) {}

LogCapture::~LogCapture()
{
    // Unregisters so that the logger keeps no pointer to this object once it is gone. If Stop
    // already ran, listening is false and Stop is not called again.
    if (listening)
        Stop();
}

void LogCapture::Start(const std::string& levels)
{
    // The file lives in configDir for as long as this object does. It always begins with
    // "LogInRelease 1", ahead of the caller's levels.
    CLog::GetInstance()->LoadConfig(configDir.Write("log.conf", "LogInRelease 1\n" + levels), false, false);
    Listen();
}

void LogCapture::Listen()
{
    CLog::GetInstance()->SetListener(this);
    listening = true;
}

void LogCapture::Stop()
{
    CLog::GetInstance()->SetListener(nullptr);
    listening = false;
}

void LogCapture::OnLogLine(const std::string& line)
{
    // OnLogLine can be called from any logging thread, so every access to lines takes this same
    // mutex.
    std::lock_guard lock(mutex);
    lines.push_back(line);
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard lock(mutex);
    // Returns a copy, so callers iterate over it without holding the lock while new lines keep
    // arriving.
    return lines;
}

std::vector<std::string> LogCapture::Take()
{
    std::lock_guard lock(mutex);
    // Swaps in an empty vector under one lock, so a line arriving meanwhile is neither lost nor
    // returned twice.
    return std::exchange(lines, {});
}

std::vector<LogCapture::Entry> LogCapture::TakeEntries(const std::string& category)
{
    std::vector<Entry> entries;
    // Take empties the whole capture, so lines of other categories are dropped here rather than
    // kept for later.
    for (const std::string& line : Take())
    {
        Entry entry;
        // The result is ignored. An unsplit line has an empty category and is kept only when
        // category is empty.
        SplitLine(line, entry);
        if (category.empty() || entry.category == category)
            entries.push_back(std::move(entry));
    }
    return entries;
}

void LogCapture::Clear()
{
    std::lock_guard lock(mutex);
    lines.clear();
}

std::vector<std::string> LogCapture::Find(const std::string& level, const std::string& text)
{
    std::vector<std::string> found;
    // The category test needs a space after the name, so "web" does not match a line of "webx".
    // The level test is a plain substring after "| ".
    for (const std::string& line : Lines())
        if ((homeCategory.empty() || line.find("| " + homeCategory + " ") != std::string::npos) &&
            line.find("| " + level) != std::string::npos && line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

int LogCapture::Count(const std::string& category, const std::string& level, const std::string& message)
{
    int n = 0;
    // One Entry is reused, since SplitLine overwrites all three fields on each call. A line that
    // does not split is never counted.
    Entry entry;
    for (const std::string& line : Lines())
        if (SplitLine(line, entry) && (category.empty() || entry.category == category) &&
            entry.level == level && entry.message == message)
            ++n;
    return n;
}

int LogCapture::CountCategory(const std::string& category)
{
    int n = 0;
    for (const std::string& line : Lines())
        n += line.find("| " + category + " ") != std::string::npos;
    return n;
}

int LogCapture::CountContaining(const std::string& text)
{
    int n = 0;
    for (const std::string& line : Lines())
        n += line.find(text) != std::string::npos;
    return n;
}
