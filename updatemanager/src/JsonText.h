#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Velmora::UpdateManager
{

// Whether JSON text nests no deeper than Boost's reader can follow: it descends once per level,
// so text made of nothing but brackets would exhaust the stack long before memory. Strings are
// skipped, so brackets inside them do not count.
constexpr int kMaxJsonDepth = 512;
bool JsonNestingWithinBound(const std::string& text);

// Parses JSON text (a definition file, a product's version file) into `tree`, which is replaced
// only on success. Throws boost::property_tree::json_parser_error naming `path` when the text is
// not JSON or nests deeper than the reader can follow without exhausting the stack.
void ParseJsonText(const std::string& text, const std::string& path, boost::property_tree::ptree& tree);

} // namespace Velmora::UpdateManager
