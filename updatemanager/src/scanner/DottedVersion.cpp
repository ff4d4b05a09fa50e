#include "updatemanager/src/scanner/DottedVersion.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/range/iterator_range.hpp>

#include <algorithm>
#include <vector>

namespace Velmora::UpdateManager
{

uint64_t DottedVersion(const std::string& version)
{
    // Parts are kept as ranges into the text, so a text of thousands of dots costs no copies.
    std::vector<boost::iterator_range<std::string::const_iterator>> parts;
    boost::split(parts, version, boost::is_any_of("."));
    if (parts.size() < 2)
        return 0;

    uint64_t value = 0;
    const size_t used = std::min<size_t>(parts.size(), 4);
    for (size_t i = 0; i < used; ++i)
    {
        // lexical_cast's own rules decide what a part may be: an optional sign, digits only, a
        // value that fits 16 bits, a minus sign negating modulo 65536.
        const char* begin = version.data() + (parts[i].begin() - version.begin());
        uint16_t component = 0;
        if (!boost::conversion::try_lexical_convert(begin, static_cast<size_t>(parts[i].size()), component))
            return 0;
        value |= static_cast<uint64_t>(component) << (48 - 16 * i);
    }
    return value;
}

} // namespace Velmora::UpdateManager
