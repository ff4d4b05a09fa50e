#include "updatemanager/src/scanner/DottedVersion.h"

#include <gtest/gtest.h>

#include <string>

using Velmora::UpdateManager::DottedVersion;

namespace
{

constexpr uint64_t Pack(uint64_t a, uint64_t b, uint64_t c = 0, uint64_t d = 0)
{
    return (a << 48) | (b << 32) | (c << 16) | d;
}

struct Case
{
    const char* text;
    uint64_t expected;
};

const Case cases[] = {
    {"2.4.0.1764", Pack(2, 4, 0, 1764)},
    {"1.2.3.4", Pack(1, 2, 3, 4)},
    {"1.2", Pack(1, 2)},
    {"0.0", 0},
    {"65535.65535.65535.65535", 0xFFFFFFFFFFFFFFFFull},
    {"007.010", Pack(7, 10)},
    // Parts after the fourth are not even looked at.
    {"1.2.3.4.5", Pack(1, 2, 3, 4)},
    {"1.2.3.4.x", Pack(1, 2, 3, 4)},
    {"1.2.3.4.", Pack(1, 2, 3, 4)},
    // Signs follow lexical_cast<uint16_t>: a minus negates modulo 65536.
    {"1.+2", Pack(1, 2)},
    {"1.-1", Pack(1, 65535)},
    {"-1.0", Pack(65535, 0)},
    {"1.-0", Pack(1, 0)},
    {"1.-65535", Pack(1, 1)},
    {"1.-65536", 0},
    {"1.+", 0},
    {"1.-", 0},
    {"1.+-2", 0},
    {"1.--2", 0},
    // Fewer than two parts.
    {"5", 0},
    {"", 0},
    {"not_installed", 0},
    {"unknown", 0},
    // One bad part spoils the whole version, not only its own field.
    {"1.2.x", 0},
    {"1..2", 0},
    {".", 0},
    {"1.", 0},
    {"1.2 ", 0},
    {" 1.2", 0},
    {"1. 2", 0},
    {"1.2\n", 0},
    {"70000.1", 0},
    {"1.65536", 0},
    {"1.2.3.65536", 0},
    {"1.2a", 0},
    {"1.0x10", 0},
    {"1.2e1", 0},
    {"1,5.2", 0},
};

TEST(DottedVersion, TableOfTexts)
{
    for (const Case& c : cases)
        EXPECT_EQ(DottedVersion(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DottedVersion, OrdersNumericallyNotTextually)
{
    EXPECT_GT(DottedVersion("1.10"), DottedVersion("1.9"));
    EXPECT_EQ(DottedVersion("1.2"), DottedVersion("1.2.0.0"));
    EXPECT_LT(DottedVersion("1.2.3"), DottedVersion("1.2.3.1"));
    EXPECT_LT(DottedVersion("1.65535.65535.65535"), DottedVersion("2.0"));
    // A product that is not installed is below every valid latest version.
    EXPECT_LT(DottedVersion("not_installed"), DottedVersion("0.0.0.1"));
}

TEST(DottedVersion, HugeTextsAreHandled)
{
    EXPECT_EQ(DottedVersion(std::string(10000, '.')), 0u);
    EXPECT_EQ(DottedVersion("1.2.3.4" + std::string(10000, '.')), Pack(1, 2, 3, 4));
    EXPECT_EQ(DottedVersion(std::string(10000, '1') + ".1"), 0u);
    EXPECT_EQ(DottedVersion("1." + std::string(10000, '0') + "2"), Pack(1, 2));
}

} // namespace
