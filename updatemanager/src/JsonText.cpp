/*
 * Parses JSON text into a Boost property tree in two passes. A quick scan first rejects nesting
 * deeper than kMaxJsonDepth before the parser sees the text. Parser errors are then rethrown
 * naming the given path. The target tree changes only when the whole parse succeeds.
 */
#include "updatemanager/src/JsonText.h"

#include <boost/property_tree/json_parser.hpp>

#include <cstddef>
#include <sstream>

namespace Velmora::UpdateManager
{

// Counts open brackets and braces outside string literals; a backslash inside a string skips the
// next character, so an escaped quote does not end the string.
bool JsonNestingWithinBound(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            // Fails as soon as the count passes the limit, even if the text is otherwise
            // malformed; other malformed text passes here and is left to the parser.
            if (++depth > kMaxJsonDepth)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return true;
}

void ParseJsonText(const std::string& text, const std::string& path, boost::property_tree::ptree& tree)
{
    namespace pt = boost::property_tree;
    if (!JsonNestingWithinBound(text))
        throw pt::json_parser_error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", path,
                                    0);
    std::istringstream stream(text);
    pt::ptree fresh;
    try
    {
        pt::read_json(stream, fresh);
    }
    catch (const pt::json_parser_error& error)
    {
        // The stream reader knows no file name; the messages name the file as a file reader would.
        throw pt::json_parser_error(error.message(), path, error.line());
    }
    // Parsing into a fresh tree and swapping leaves the caller's tree unchanged when either check
    // throws.
    tree.swap(fresh);
}

} // namespace Velmora::UpdateManager
