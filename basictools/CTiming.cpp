/*
 * Times a block: the constructor reads the clock, and the destructor reads it again and logs the
 * difference through CLog, where the "timing" category's threshold also applies.
 */
#include "basictools/CTiming.h"

#include <utility>

namespace Velmora
{

CTiming::TimePoint CTiming::SystemNow()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// A null clock falls back to SystemNow, so clock() is never called through null.
CTiming::CTiming(std::string timedName, int32_t logLevel, bool milliseconds, Clock timeSource)
    : name(std::move(timedName)), level(logLevel), inMilliseconds(milliseconds),
      clock(timeSource ? timeSource : &SystemNow)
{
    start = clock();
}

CTiming::CTiming(std::string timedName, LogLevel logLevel, bool milliseconds, Clock timeSource)
    : CTiming(std::move(timedName), static_cast<int32_t>(logLevel), milliseconds, timeSource)
{
}

CTiming::~CTiming()
{
    try
    {
        stop = clock();
        int64_t elapsed = Compute();
        // Levels 1 to 3 map to Info, Notice and Warning; an unnamed "timing" category starts at
        // Warning, which hides the first two.
        if (level >= 1 && level <= 3)
            CLog::GetInstance()->Log("timing", static_cast<LogLevel>(level), name, " : ", elapsed, " ",
                                     inMilliseconds ? "ms" : "micros");
    }
    catch (...)
    {
        // A timer must never turn the end of a block into a failure.
    }
}

int64_t CTiming::Elapsed()
{
    stop = clock();
    return Compute();
}

std::string CTiming::UnitName() const
{
    return inMilliseconds ? "ms" : "micros";
}

int64_t CTiming::Compute() const
{
    // TimePoint counts microseconds; milliseconds truncate, so 1999 µs reports 1 ms.
    int64_t micros = (stop - start).count();
    return inMilliseconds ? micros / 1000 : micros;
}

} // namespace Velmora
