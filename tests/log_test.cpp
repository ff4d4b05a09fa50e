#include "basictools/CLog.h"

#include <gtest/gtest.h>

TEST(CLogDefaults, NothingPassesAndNoCategoryIsAdded)
{
    CLog* log = CLog::GetInstance();
    EXPECT_FALSE(log->IsEnabled("web", LogLevel::Assert));
    EXPECT_TRUE(log->Categories().empty());
}
