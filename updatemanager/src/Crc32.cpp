#include "updatemanager/src/Crc32.h"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELMORA_CRC32_FOLDING 1
#endif

namespace Velmora::UpdateManager
{

namespace
{

#ifdef VELMORA_CRC32_FOLDING

// `x` carried 128 bits further (by the distance that `k` stands for) and added to `next`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldInto(__m128i x, __m128i next, __m128i k)
{
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, next), low);
}

// Folding with carry-less multiplication as in Intel's paper "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction" (2009), with the constants of the bit-reflected zip
// polynomial 0xEDB88320 given there. `crc` comes in and goes out inverted, as zlib keeps it
// internally; `size` is at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldCrc32(const unsigned char* data, std::size_t size,
                                                            uint32_t crc)
{
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };

    __m128i x1 = load(data + 0x00);
    __m128i x2 = load(data + 0x10);
    __m128i x3 = load(data + 0x20);
    __m128i x4 = load(data + 0x30);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    data += 64;
    size -= 64;

    // Four lanes of 128 bits folded 512 bits ahead at a time.
    while (size >= 64)
    {
        __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
        __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
        __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
        __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(data + 0x00));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(data + 0x10));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(data + 0x20));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(data + 0x30));
        data += 64;
        size -= 64;
    }

    // The four lanes into one, then the remaining blocks of 128 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = FoldInto(x1, x2, k);
    x1 = FoldInto(x1, x3, k);
    x1 = FoldInto(x1, x4, k);
    while (size >= 16)
    {
        x1 = FoldInto(x1, load(data), k);
        data += 16;
        size -= 16;
    }

    // 128 bits to 64, then Barrett reduction to 32.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);

    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x10);
    x2 = _mm_and_si128(x2, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool CanFold()
{
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}

#endif

} // namespace

uint32_t Crc32(uint32_t crc, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
#ifdef VELMORA_CRC32_FOLDING
    if (size >= 64 && CanFold())
    {
        const std::size_t bulk = size & ~static_cast<std::size_t>(15);
        crc = ~FoldCrc32(bytes, bulk, ~crc);
        bytes += bulk;
        size -= bulk;
    }
#endif
    // zlib counts in unsigned int.
    while (size > 0)
    {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        crc = static_cast<uint32_t>(crc32(crc, bytes, piece));
        bytes += piece;
        size -= piece;
    }
    return crc;
}

} // namespace Velmora::UpdateManager
