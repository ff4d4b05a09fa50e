#pragma once

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager
{

// Packs a version text such as "2.4.0.1764" into one number that orders versions: the first four
// dot-separated parts become 16-bit fields, the first in the highest bits. Every unusable text
// (fewer than two parts, a part that is not a 16-bit number) gives 0, which callers read as
// "no usable version". Versions are only ever compared through this number.
uint64_t DottedVersion(const std::string& version);

} // namespace Velmora::UpdateManager
