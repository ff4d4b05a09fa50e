/*
 * Tests CTiming against a scripted clock and against the system clock. The checks cover the log
 * level a finished timer writes at and how elapsed time is cut to whole units, plus the text that
 * CException builds. The timer tests pass Scripted as the clock, and each reading takes the next
 * scripted time. The TimingLog fixture captures timing lines at debug level through LogCapture.
 */
#include "basictools/CException.h"
#include "basictools/CTiming.h"
#include "support/FreshLoggerTest.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace
{
// A clock that answers a script of times, one per reading.
std::vector<int64_t> script;
size_t nextReading = 0;
Velmora::CTiming::TimePoint Scripted()
{
    // Once the script is used up, the last time repeats. The script must not be empty.
    int64_t micros = nextReading < script.size() ? script[nextReading++] : script.back();
    return Velmora::CTiming::TimePoint(std::chrono::microseconds(micros));
}
void Script(std::vector<int64_t> micros)
{
    // Resets the read position, so each timer below starts from the first reading of its own
    // script.
    script = std::move(micros);
    nextReading = 0;
}

// Switches the console output on (captured) so that timer lines pass, and collects them.
class TimingLog : public FreshLoggerTest
{
protected:
    void SetUp() override
    {
        FreshLoggerTest::SetUp();
        // Started after the base fixture's SetUp and stopped before its TearDown.
        log.Start("timing debug\n");
    }
    void TearDown() override
    {
        log.Stop();
        FreshLoggerTest::TearDown();
    }

    LogCapture log;
};
} // namespace

TEST_F(TimingLog, WritesNameElapsedAndUnitAtItsLevel)
{
    // 1'042'999 - 1'000'000 = 42'999 µs, written as 42 ms. With false, the 999 µs below stay in
    // microseconds.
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
    EXPECT_EQ(log.TakeEntries(), (std::vector<LogCapture::Entry>{
                                     {"timing", "notice", "ProcessProductInfo : 42 ms"},
                                     {"timing", "info", "Download x : 999 micros"},
                                     {"timing", "warning", "warned : 2 ms"},
                                 }));
}

TEST_F(TimingLog, LevelsOutsideInfoToWarningWriteNothing)
{
    // Each timer is destroyed at the end of its loop turn, before the next script is set.
    for (int32_t level : {0, 4, 5, 6, -1, 7})
    {
        Script({0, 10});
        Velmora::CTiming timer("silent", level, true, &Scripted);
    }
    EXPECT_TRUE(log.Lines().empty());
}

TEST(CTiming, ElapsedTruncatesToWholeMilliseconds)
{
    Script({5'000, 5'999, 6'000, 7'000});
    Velmora::CTiming ms("block", 0, true, &Scripted);
    // Each Elapsed call takes one reading: 5'999 - 5'000 = 999 µs is 0 ms, and 6'000 - 5'000 is 1
    // ms.
    EXPECT_EQ(ms.Elapsed(), 0);
    EXPECT_EQ(ms.Elapsed(), 1);
    EXPECT_EQ(ms.UnitName(), "ms");

    Script({5'000, 5'999});
    Velmora::CTiming micros("block", 0, false, &Scripted);
    EXPECT_EQ(micros.Elapsed(), 999);
    EXPECT_EQ(micros.UnitName(), "micros");
}

// Without a clock of its own a timer reads the system clock, in microseconds.
TEST(CTiming, RealClockMeasuresInMicroseconds)
{
    // Taken before the timers are built, so their elapsed time cannot exceed the time measured
    // from here.
    const auto first = std::chrono::system_clock::now();
    Velmora::CTiming micros("real", 0, false);
    Velmora::CTiming millis("real", 0, true, nullptr);
    const auto started = std::chrono::system_clock::now();
    WaitUntil([&] { return std::chrono::system_clock::now() - started >= std::chrono::milliseconds(20); });
    const int64_t elapsedMicros = micros.Elapsed();
    const int64_t elapsedMillis = millis.Elapsed();
    const auto bound =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - first)
            .count();
    EXPECT_GE(elapsedMicros, 20000);
    EXPECT_LE(elapsedMicros, bound + 1); // the timer's readings are cut to whole microseconds
    EXPECT_GE(elapsedMillis, 20);
    // The millisecond bound comes from the microsecond bound by the same truncating division.
    EXPECT_LE(elapsedMillis, (bound + 1) / 1000);
}

TEST(CException, TextEndsWithTheSourcePosition)
{
    Velmora::CException error("Scanner definition file: Unknown macro <x>", "/src/Scanner.cpp", 180);
    EXPECT_STREQ(error.what(), "Scanner definition file: Unknown macro <x>(/src/Scanner.cpp:180)");

    int line = 0;
    try
    {
        // Recorded on the line just before VELMORA_THROW, hence the + 1.
        line = __LINE__ + 1;
        VELMORA_THROW(std::string("bad"));
    }
    catch (const std::exception& caught)
    {
        EXPECT_EQ(std::string(caught.what()),
                  "bad(" + std::string(__FILE__) + ":" + std::to_string(line) + ")");
    }
}
