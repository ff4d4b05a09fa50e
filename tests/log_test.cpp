// labels: threads
#include "basictools/CLog.h"
#include "support/Files.h"
#include "support/FreshLoggerTest.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
class LoggerWithCapturedStdout : public FreshLoggerTest
{
protected:
    void Load(const std::string& config)
    {
        std::string path = dir.Write("log.conf", config);
        CLog::GetInstance()->LoadConfig(path, false, false);
        captured.str("");
    }
    std::string Output() const { return captured.str(); }
};

// Counts how often it is written to a stream, to see whether a dropped message was formatted.
struct CountingItem
{
    mutable int* writes;
};
std::ostream& operator<<(std::ostream& out, const CountingItem& item)
{
    ++*item.writes;
    return out << "item";
}

std::string ThreadText()
{
    std::ostringstream text;
    text << reinterpret_cast<const void*>(pthread_self());
    return text.str();
}

const std::string kEsc(1, '\x1b');
} // namespace

TEST_F(LoggerWithCapturedStdout, WithoutConfigurationNothingPassesAndNoCategoryIsAdded)
{
    CLog* log = CLog::GetInstance();
    LogCapture collector;
    collector.Listen();
    int writes = 0;
    for (int level = 0; level <= 6; ++level)
    {
        EXPECT_FALSE(log->IsEnabled("web", static_cast<LogLevel>(level)));
        log->Log("install", static_cast<LogLevel>(level), "text ", CountingItem{&writes});
    }
    EXPECT_TRUE(log->Categories().empty());
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(collector.Lines().empty());
    EXPECT_EQ(Output(), "");
}

TEST_F(LoggerWithCapturedStdout, LineLayoutIsFixed)
{
    CLog* log = CLog::GetInstance();
    std::string line = log->FormatLine("update_manager", LogLevel::Info, "hello 42");
    // ms padded to 6, thread handle as pointer, category padded to 15, level word padded to 6.
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(line, match,
                         std::regex(R"(\[LOG\] (\d+ *) \| (0x[0-9a-f]+) \| update_manager  \| info   \| )"
                                    R"(hello 42\n)")))
        << line;
    EXPECT_EQ(match[1].length(), 6);
    EXPECT_LT(std::stol(match[1]), 60000) << "counts from the logger's creation";
    EXPECT_EQ(match[2].str(), ThreadText());

    // Longer fields are written whole, never cut.
    line = log->FormatLine("a_category_longer_than_15", LogLevel::Warning, "");
    EXPECT_NE(line.find(" | a_category_longer_than_15 | warning | \n"), std::string::npos) << line;
    line = log->FormatLine("web", LogLevel::Except, "m");
    EXPECT_NE(line.find(" | web             | except | m\n"), std::string::npos) << line;
}

TEST_F(LoggerWithCapturedStdout, ConsoleOutputColoursWarningsAndErrors)
{
    Load("LogInRelease 1\nweb debug\n");
    CLog* log = CLog::GetInstance();
    LogCapture collector;
    collector.Listen();

    log->Log("web", LogLevel::Warning, "w ", 1);
    log->Log("web", LogLevel::Error, "e ", 2.5);
    log->Log("web", LogLevel::Debug, "d");
    collector.Stop();

    const std::vector<std::string> lines = collector.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Output(), kEsc + "[1;33m" + lines[0] + kEsc + "[0m" + kEsc + "[1;31m" + lines[1] + kEsc +
                            "[0m" + lines[2] + kEsc + "[0m");
    EXPECT_NE(lines[0].find("| warning | w 1\n"), std::string::npos);
    EXPECT_NE(lines[1].find("| error  | e 2.5\n"), std::string::npos);
}

TEST_F(LoggerWithCapturedStdout, UnnamedCategoryIsAddedAtWarningOnceAnOutputIsOn)
{
    Load("LogInRelease 1\n");
    CLog* log = CLog::GetInstance();
    EXPECT_FALSE(log->IsEnabled("install", LogLevel::Notice));
    EXPECT_EQ(log->Categories(), (std::map<std::string, LogLevel>{{"install", LogLevel::Warning}}));
    EXPECT_TRUE(log->IsEnabled("install", LogLevel::Warning));
    EXPECT_TRUE(log->IsEnabled("other", LogLevel::Assert));
    EXPECT_EQ(log->Categories().size(), 2u);

    int writes = 0;
    log->Log("install", LogLevel::Info, CountingItem{&writes});
    EXPECT_EQ(writes, 0);
    log->Log("install", LogLevel::Error, CountingItem{&writes});
    EXPECT_EQ(writes, 1);
}

TEST_F(LoggerWithCapturedStdout, LinesFromManyThreadsReachTheLogFileWhole)
{
    std::string logPath = dir / "threads.log";
    Load("OutputFile " + logPath + "\nExtendedFilename 0\nworker debug\n");
    ASSERT_TRUE(CLog::GetInstance()->Redirected());

    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < kLines; ++i)
                    CLog::GetInstance()->Log("worker", LogLevel::Info, "thread ", t, " line ", i,
                                             std::string(50, 'x'));
            });
    // A concurrent reload must not tear the category map or the file under the writers.
    std::string reload =
        dir.Write("reload.conf", "OutputFile " + logPath + "\nExtendedFilename 0\nworker debug\n");
    CLog::GetInstance()->LoadConfig(reload, false, false);
    for (auto& thread : threads)
        thread.join();
    // The reload truncates the file; when the writers finished before it, this line is all there is.
    CLog::GetInstance()->Log("worker", LogLevel::Info, "thread ", kThreads, " line ", 0,
                             std::string(50, 'x'));
    CLog::DestroyInstance();

    int lines = 0;
    std::regex whole(R"(\[LOG\] \d+ * \| 0x[0-9a-f]+ \| worker +\| info   \| thread \d line \d+x{50})");
    for (const std::string& line : ReadLines(logPath))
    {
        if (line.rfind("####", 0) == 0)
            continue;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++lines;
    }
    EXPECT_GT(lines, 0);
    EXPECT_LE(lines, kThreads * kLines + 1);
}
