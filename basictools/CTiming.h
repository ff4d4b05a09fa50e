#pragma once

#include "basictools/CLog.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Velmora
{

// A scoped timer: when it goes out of scope it writes "name : elapsed unit" to the "timing" log
// category at its level (1 info, 2 notice, 3 warning; any other level writes nothing). A timer
// belongs to the thread that declared it.
class CTiming
{
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    // Where the timer reads the time; tests pass a scripted clock.
    using Clock = TimePoint (*)();

    static TimePoint SystemNow();

    CTiming(std::string name, int32_t level, bool inMilliseconds, Clock clock = &SystemNow);
    CTiming(std::string name, LogLevel level, bool inMilliseconds, Clock clock = &SystemNow);
    virtual ~CTiming();

    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    // Sets the stop time to now; returns stop - start in microseconds, or in whole (truncated)
    // milliseconds when the timer reports in milliseconds.
    virtual int64_t Elapsed();
    // "ms" or "micros".
    virtual std::string UnitName() const;

private:
    int64_t Compute() const;

    std::string name;
    int32_t level;
    bool inMilliseconds;
    TimePoint start;
    TimePoint stop{};
    Clock clock;
};

} // namespace Velmora
