#pragma once

#include "basictools/CLog.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

// Each test starts with a fresh logger and standard output captured; the logger goes before the
// real buffer comes back, because a redirected logger hands standard output back on destruction
// and must never keep a pointer to the capture.
class FreshLoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CLog::DestroyInstance();
        original = std::cout.rdbuf(captured.rdbuf());
    }
    void TearDown() override
    {
        CLog::DestroyInstance();
        std::cout.rdbuf(original);
        std::cout.clear();
        std::cout.unsetf(std::ios::adjustfield);
    }

    TempDir dir;
    std::ostringstream captured;
    std::streambuf* original = nullptr;
};
