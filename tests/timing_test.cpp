#include "basictools/CException.h"
#include "basictools/CTiming.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <vector>

namespace
{
// A clock that answers a script of times, one per reading.
std::vector<int64_t> script;
size_t nextReading = 0;
Velmora::CTiming::TimePoint Scripted()
{
    int64_t micros = nextReading < script.size() ? script[nextReading++] : script.back();
    return Velmora::CTiming::TimePoint(std::chrono::microseconds(micros));
}
void Script(std::vector<int64_t> micros)
{
    script = std::move(micros);
    nextReading = 0;
}

struct Collector : LogListener
{
    void OnLogLine(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

// Switches the console output on (captured) so that timer lines pass, and collects them.
class TimingLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CLog::DestroyInstance();
        original = std::cout.rdbuf(captured.rdbuf());
        CLog::GetInstance()->LoadConfig(dir.Write("log.conf", "LogInRelease 1\ntiming debug\n"), false,
                                        false);
        CLog::GetInstance()->SetListener(&collector);
    }
    void TearDown() override
    {
        CLog::DestroyInstance();
        std::cout.rdbuf(original);
    }
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (const auto& line : collector.lines)
        {
            EXPECT_NE(line.find("| timing          |"), std::string::npos) << line;
            messages.push_back(line.substr(line.rfind(" | ") + 3));
        }
        return messages;
    }

    TempDir dir;
    std::ostringstream captured;
    std::streambuf* original = nullptr;
    Collector collector;
};
} // namespace

TEST_F(TimingLog, WritesNameElapsedAndUnitAtItsLevel)
{
    Script({1'000'000, 1'042'999});
    {
        Velmora::CTiming timer("ProcessProductInfo", 2, true, &Scripted);
    }
    Script({0, 999});
    {
        Velmora::CTiming timer("Download x", LogLevel::Info, false, &Scripted);
    }
    Script({0, 2500});
    {
        Velmora::CTiming timer("warned", 3, true, &Scripted);
    }
    EXPECT_EQ(Messages(), (std::vector<std::string>{"ProcessProductInfo : 42 ms\n",
                                                    "Download x : 999 micros\n", "warned : 2 ms\n"}));
    EXPECT_NE(collector.lines[0].find("| notice |"), std::string::npos);
    EXPECT_NE(collector.lines[1].find("| info   |"), std::string::npos);
}

TEST_F(TimingLog, LevelsOutsideInfoToWarningWriteNothing)
{
    for (int32_t level : {0, 4, 5, 6, -1, 7})
    {
        Script({0, 10});
        Velmora::CTiming timer("silent", level, true, &Scripted);
    }
    EXPECT_TRUE(collector.lines.empty());
}

TEST(CTiming, ElapsedTruncatesToWholeMilliseconds)
{
    Script({5'000, 5'999, 6'000, 7'000});
    Velmora::CTiming ms("block", 0, true, &Scripted);
    EXPECT_EQ(ms.Elapsed(), 0);
    EXPECT_EQ(ms.Elapsed(), 1);
    EXPECT_EQ(ms.UnitName(), "ms");

    Script({5'000, 5'999});
    Velmora::CTiming micros("block", 0, false, &Scripted);
    EXPECT_EQ(micros.Elapsed(), 999);
    EXPECT_EQ(micros.UnitName(), "micros");
}

TEST(CTiming, RealClockRunsForward)
{
    Velmora::CTiming timer("real", 0, false);
    EXPECT_GE(timer.Elapsed(), 0);
}

TEST(CException, TextEndsWithTheSourcePosition)
{
    Velmora::CException error("Scanner definition file: Unknown macro <x>", "/src/Scanner.cpp", 180);
    EXPECT_STREQ(error.what(), "Scanner definition file: Unknown macro <x>(/src/Scanner.cpp:180)");

    int line = 0;
    try
    {
        line = __LINE__ + 1;
        VELMORA_THROW(std::string("bad"));
    }
    catch (const std::exception& caught)
    {
        EXPECT_EQ(std::string(caught.what()),
                  "bad(" + std::string(__FILE__) + ":" + std::to_string(line) + ")");
    }
}
