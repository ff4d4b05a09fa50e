#include "updatemanager/src/Crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

using Velmora::UpdateManager::Crc32;

namespace
{

uint32_t ZlibCrc(uint32_t crc, const unsigned char* data, size_t size)
{
    return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

} // namespace

// The folded computation gives zlib's value for every length around its block sizes, from any
// alignment and any value before, and in pieces as in one go.
TEST(Crc32, GivesZlibsValue)
{
    std::mt19937 generator(1234);
    std::vector<unsigned char> bytes(1 << 20);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(generator());

    EXPECT_EQ(Crc32(0, nullptr, 0), 0u);
    EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
    for (size_t size = 0; size <= 300; ++size)
        for (size_t offset : {0, 1, 7, 15})
            for (uint32_t before : {0u, 0xDEADBEEFu})
                ASSERT_EQ(Crc32(before, bytes.data() + offset, size),
                          ZlibCrc(before, bytes.data() + offset, size))
                    << size << " bytes at " << offset;

    uint32_t pieces = 0;
    for (size_t at = 0; at < bytes.size(); at += 4099)
        pieces = Crc32(pieces, bytes.data() + at, std::min<size_t>(4099, bytes.size() - at));
    EXPECT_EQ(pieces, ZlibCrc(0, bytes.data(), bytes.size()));
    EXPECT_EQ(Crc32(0, bytes.data(), bytes.size()), pieces);
}
