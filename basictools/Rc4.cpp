/*
 * Deciphers stored items by copying their bytes into a string and applying a fresh key stream to
 * the copy in place.
 */
#include "basictools/Rc4.h"

namespace Velmora
{

std::string Rc4Decipher(std::string_view key, const uint8_t* data, std::size_t size)
{
    std::string plain(reinterpret_cast<const char*>(data), size);
    Rc4(key).Apply(reinterpret_cast<uint8_t*>(plain.data()), plain.size());
    return plain;
}

std::vector<std::string> EncipheredSet::Decipher() const
{
    std::vector<std::string> plain;
    plain.reserve(count);
    const std::string_view keyText(key, kBuildKeyLength);
    for (std::size_t n = 0; n < count; ++n)
        plain.push_back(Rc4Decipher(keyText, items[n].data, items[n].size));
    return plain;
}

} // namespace Velmora
