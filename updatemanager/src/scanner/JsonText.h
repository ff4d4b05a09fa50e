#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Velmora::UpdateManager
{

// Parses JSON text (a definition file, a product's version file) into `tree`, which is replaced
// only on success. Throws boost::property_tree::json_parser_error naming `path` when the text is
// not JSON or nests deeper than the reader can follow without exhausting the stack.
void ParseJsonText(const std::string& text, const std::string& path, boost::property_tree::ptree& tree);

} // namespace Velmora::UpdateManager
