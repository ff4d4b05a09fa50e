#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora
{

// Length of the key of the texts and certificates hidden in the program: the build's date and time
// as the compiler writes them, __DATE__ __TIME__ run together ("Dec 15 202604:12:44").
inline constexpr std::size_t kBuildKeyLength = 19;

// RC4 key stream. Everything is constexpr so that short texts can be enciphered while compiling
// (see HiddenText.h) and the plain text never reaches the binary.
class Rc4
{
public:
    enum class Variant
    {
        // The program's own form: the first output byte already uses S[0].
        IndexFromZero,
        // The usual form of the cipher, where the index is advanced before the first byte.
        Classic,
    };

    constexpr explicit Rc4(std::string_view key, Variant variant = Variant::IndexFromZero)
        : i(variant == Variant::Classic ? 1 : 0)
    {
        for (std::size_t n = 0; n < state.size(); ++n)
            state[n] = static_cast<uint8_t>(n);
        if (key.empty())
            return;
        uint8_t k = 0;
        for (std::size_t n = 0; n < state.size(); ++n)
        {
            k = static_cast<uint8_t>(k + state[n] + static_cast<uint8_t>(key[n % key.size()]));
            Swap(state[n], state[k]);
        }
    }

    constexpr uint8_t Next()
    {
        j = static_cast<uint8_t>(j + state[i]);
        Swap(state[i], state[j]);
        const uint8_t out = state[static_cast<uint8_t>(state[i] + state[j])];
        ++i; // wraps at 256
        return out;
    }

    // Enciphers or deciphers in place (the operation is its own inverse).
    constexpr void Apply(uint8_t* data, std::size_t size)
    {
        for (std::size_t n = 0; n < size; ++n)
            data[n] ^= Next();
    }

private:
    static constexpr void Swap(uint8_t& a, uint8_t& b)
    {
        const uint8_t t = a;
        a = b;
        b = t;
    }

    std::array<uint8_t, 256> state{};
    uint8_t i = 0;
    uint8_t j = 0;
};

// Deciphers one stored item with the program's form of the cipher.
std::string Rc4Decipher(std::string_view key, const uint8_t* data, std::size_t size);

// A list of items enciphered one by one with the same key, as written by the build's generator
// (cmake/core/tls.cmake) for the built-in root certificates.
struct EncipheredItem
{
    const uint8_t* data;
    std::size_t size;
};

struct EncipheredSet
{
    const char* key; // kBuildKeyLength characters
    const EncipheredItem* items;
    std::size_t count;

    std::vector<std::string> Decipher() const;
};

} // namespace Velmora
