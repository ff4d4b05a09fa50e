/*
 * Turns a ProductStatus into the text that logs show.
 */
#include "updatemanager/src/ProductStatus.h"

#include <array>

namespace Velmora::UpdateManager
{

std::string StatusText(ProductStatus status)
{
    // The order must follow the enum's numbers, Unknown = 0 through Error = 15, because the value
    // is used directly as the index.
    static constexpr std::array<const char*, 16> texts = {
        "unknown",
        "up-to-date",
        "update needed",
        "waiting for other downloads",
        "download in progress",
        "download paused",
        "download interrupted",
        "download error",
        "installer available",
        "installer start",
        "install in progress",
        "install complete",
        "uninstaller start",
        "uninstall in progress",
        "uninstall complete",
        "error",
    };
    const auto index = static_cast<uint32_t>(status);
    // A value cast from an out-of-range number, for example 16, lands here instead of reading past
    // the array.
    if (index >= texts.size())
        return "<error state unknown>";
    return texts[index];
}

} // namespace Velmora::UpdateManager
