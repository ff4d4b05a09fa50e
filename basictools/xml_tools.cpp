#include "basictools/xml_tools.h"

#include "basictools/CException.h"

#include <fstream>

namespace Velmora
{

namespace
{
constexpr std::string::size_type kExcerptLength = 100;

// The text at the parser's error position: up to 100 characters, stopping before a NUL or a line
// feed, or just after the first ">".
std::string ExcerptAt(const std::string& buffer, const char* where)
{
    const char* begin = buffer.data();
    if (!where || where < begin || static_cast<std::string::size_type>(where - begin) >= buffer.size())
        return {};
    std::string excerpt;
    for (auto at = static_cast<std::string::size_type>(where - begin);
         at < buffer.size() && excerpt.size() < kExcerptLength; ++at)
    {
        char c = buffer[at];
        if (c == '\0' || c == '\n')
            break;
        excerpt += c;
        if (c == '>')
            break;
    }
    return excerpt;
}

bool ParseJoinedText(const std::string& path, const std::string& text, rapidxml::xml_document<>& document,
                     std::string& buffer, bool alternateFlags)
{
    if (text.empty())
        return false;
    buffer += text;

    try
    {
        // Parsing in place needs a writable, NUL-terminated text: the string's own storage.
        if (alternateFlags)
            document.parse<rapidxml::parse_full>(buffer.data());
        else
            document.parse<0>(buffer.data());
    }
    catch (const rapidxml::parse_error& error)
    {
        std::string message = "Failed to parse file: " + path + "\nwith message: \"" + error.what() +
                              "\"\nat location: " + ExcerptAt(buffer, error.where<char>());
        VELMORA_THROW(message);
    }
    return true;
}
} // namespace

bool ReadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer,
                 bool alternateFlags)
{
    std::ifstream file(path, std::ios::in);
    if (!file.is_open())
        return false;
    // Line feeds are dropped: the document is parsed as one line (a carriage return stays).
    std::string text;
    std::string line;
    while (std::getline(file, line))
        text += line;
    file.close();
    return ParseJoinedText(path, text, document, buffer, alternateFlags);
}

bool ParseXmlText(const std::string& path, const std::string& fileText, rapidxml::xml_document<>& document,
                  std::string& buffer, bool alternateFlags)
{
    std::string text;
    text.reserve(fileText.size());
    for (char c : fileText)
    {
        if (c != '\n')
            text += c;
    }
    return ParseJoinedText(path, text, document, buffer, alternateFlags);
}

} // namespace Velmora
