#pragma once

#include "basictools/Rc4.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Velmora
{

// A short text that sits in the binary only enciphered. The constructor is consteval: the plain
// text exists while compiling and nowhere else. Make one with VELMORA_HIDDEN("text"), which keys
// it with the compiling unit's __DATE__ __TIME__; the key travels with the bytes because two
// units of one build may see different seconds.
template <std::size_t N> class HiddenText
{
public:
    consteval HiddenText(const char (&plain)[N + 1], const char (&key)[kBuildKeyLength + 1])
    {
        for (std::size_t n = 0; n < kBuildKeyLength; ++n)
            keyText[n] = key[n];
        Rc4 stream(std::string_view(key, kBuildKeyLength));
        for (std::size_t n = 0; n < N; ++n)
            bytes[n] = static_cast<uint8_t>(static_cast<uint8_t>(plain[n]) ^ stream.Next());
    }

    std::string Reveal() const
    {
        return Rc4Decipher(std::string_view(keyText.data(), kBuildKeyLength), bytes.data(), N);
    }

    static constexpr std::size_t Size() { return N; }
    const std::array<uint8_t, N>& Bytes() const { return bytes; }

private:
    std::array<uint8_t, N> bytes{};
    std::array<char, kBuildKeyLength> keyText{};
};

} // namespace Velmora

// Use as `static constexpr auto kName = VELMORA_HIDDEN("text");` in a source file.
#define VELMORA_HIDDEN(text) (::Velmora::HiddenText<sizeof(text) - 1>(text, __DATE__ __TIME__))
