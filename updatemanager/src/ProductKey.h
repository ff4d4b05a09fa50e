#pragma once

#include <string>
#include <tuple>
#include <utility>

namespace Velmora::UpdateManager
{

// Identifies a product in every table of the update manager.
struct ProductKey
{
    std::string sku;  // the catalogue identifier
    std::string type; // the kind of item; the updater always uses "soft"

    ProductKey() = default;
    ProductKey(std::string skuValue, std::string typeValue)
        : sku(std::move(skuValue)), type(std::move(typeValue))
    {
    }

    bool operator==(const ProductKey& other) const { return sku == other.sku && type == other.type; }
    bool operator!=(const ProductKey& other) const { return !(*this == other); }
    // sku first, then type, each byte-wise with the shorter string first on a common prefix.
    bool operator<(const ProductKey& other) const
    {
        return std::tie(sku, type) < std::tie(other.sku, other.type);
    }
};

} // namespace Velmora::UpdateManager
