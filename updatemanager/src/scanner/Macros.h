#pragma once

#include "updatemanager/src/ProductDescription.h"

#include <string>

namespace Velmora::UpdateManager
{

// Replaces the folder macros "<pf86>", "<pf64>", "<data>" and "<user>" by the well-known folders
// they stand for (each ends in "/", so a macro is written right before the next path element).
// Other bracketed words stay; a "<" without a ">" after it ends the expansion.
std::string ExpandFolderMacros(const std::string& text);

// Replaces "<name>", "<sku>", "<product_id>" and "<type>" by the description's values, and any
// other "<word>" by the description's definition member of that name when exactly one member has
// it. Inserted text is not expanded again; unmatched placeholders stay.
std::string ExpandPlaceholders(const std::string& text, const ProductDescription& description);

} // namespace Velmora::UpdateManager
