#include "support/LogCapture.h"

#include <utility>

namespace
{

// The category, level and message of a line "[LOG] time | thread | category | level | message\n";
// false for a line of another shape.
bool SplitLine(const std::string& line, std::string& category, std::string& level, std::string& message)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i)
    {
        std::size_t bar = line.find(" | ", start);
        if (bar == std::string::npos)
            return false;
        fields.push_back(line.substr(start, bar - start));
        start = bar + 3;
    }
    auto trim = [](const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); };
    category = trim(fields[2]);
    level = trim(fields[3]);
    message = line.substr(start);
    if (!message.empty() && message.back() == '\n')
        message.pop_back();
    return true;
}

} // namespace

LogCapture::LogCapture(std::string category) : homeCategory(std::move(category)) {}

LogCapture::~LogCapture()
{
    if (listening)
        Stop();
}

void LogCapture::Start(const std::string& levels)
{
    CLog::GetInstance()->LoadConfig(configDir.Write("log.conf", "LogInRelease 1\n" + levels), false, false);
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
    std::lock_guard lock(mutex);
    lines.push_back(line);
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard lock(mutex);
    return lines;
}

std::vector<std::string> LogCapture::Take()
{
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
}

void LogCapture::Clear()
{
    std::lock_guard lock(mutex);
    lines.clear();
}

std::vector<std::string> LogCapture::Find(const std::string& level, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : Lines())
        if ((homeCategory.empty() || line.find("| " + homeCategory + " ") != std::string::npos) &&
            line.find("| " + level) != std::string::npos && line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

int LogCapture::Count(const std::string& category, const std::string& level, const std::string& message)
{
    int n = 0;
    std::string lineCategory, lineLevel, lineMessage;
    for (const std::string& line : Lines())
        if (SplitLine(line, lineCategory, lineLevel, lineMessage) &&
            (category.empty() || lineCategory == category) && lineLevel == level && lineMessage == message)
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
