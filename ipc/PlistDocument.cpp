#include "ipc/PlistDocument.h"

#include "basictools/xml_tools.h"
#include "platform/SafeFile.h"

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Velmora::IPC
{

namespace
{

// Property lists are read from folders that others may fill. Real ones are a few kilobytes and a
// handful of levels deep; these bounds keep a planted one from exhausting memory or the stack.
constexpr std::size_t kMaxPlistSize = 4 * 1024 * 1024;
constexpr std::size_t kMaxNesting = 256;

// Follows RapidXML's parser (default flags) step by step, without recursing, to learn how deep its
// recursion would go: the parser descends once per open element, and a few hundred kilobytes of
// opening tags are enough to overflow the stack. The walk stops where the parser would stop with
// an error, so it never sees less nesting than the parser would.
class NestingProbe
{
public:
    explicit NestingProbe(std::string_view text) : text(text) {}

    bool WithinBound(std::size_t limit)
    {
        if (Matches(0, "\xEF\xBB\xBF"))
            at = 3;
        std::size_t depth = 0;
        while (true)
        {
            SkipSpace();
            if (depth == 0)
            {
                if (At(at) != '<')
                    return true; // the end of the document, or an error
                ++at;
            }
            else
            {
                while (At(at) != '<' && At(at) != '\0')
                    ++at; // element text
                if (At(at) == '\0')
                    return true;
                if (At(at + 1) == '/')
                {
                    at += 2;
                    SkipWhile(IsNameChar);
                    SkipSpace();
                    if (At(at) != '>')
                        return true;
                    ++at;
                    --depth;
                    continue;
                }
                ++at;
            }
            switch (ReadNodeAfterBracket())
            {
            case Node::Opened:
                if (++depth > limit)
                    return false;
                break;
            case Node::Complete:
                break;
            case Node::Error:
                return true;
            }
        }
    }

private:
    enum class Node
    {
        Opened,   // an element whose content follows
        Complete, // an empty element, a comment, a declaration, ...
        Error,
    };

    static bool IsSpace(char c)
    {
        return rapidxml::internal::lookup_tables<0>::lookup_whitespace[static_cast<unsigned char>(c)] != 0;
    }
    static bool IsNameChar(char c)
    {
        return rapidxml::internal::lookup_tables<0>::lookup_node_name[static_cast<unsigned char>(c)] != 0;
    }
    static bool IsAttributeNameChar(char c)
    {
        return rapidxml::internal::lookup_tables<0>::lookup_attribute_name[static_cast<unsigned char>(c)] !=
               0;
    }

    // The parser reads the text as NUL-terminated.
    char At(std::size_t i) const { return i < text.size() ? text[i] : '\0'; }
    bool Matches(std::size_t from, std::string_view literal) const
    {
        for (std::size_t i = 0; i < literal.size(); ++i)
        {
            if (At(from + i) != literal[i])
                return false;
        }
        return true;
    }
    void SkipSpace() { SkipWhile(IsSpace); }
    void SkipWhile(bool (*predicate)(char))
    {
        while (predicate(At(at)))
            ++at;
    }
    // Moves past the first `end`; false when the text ends first.
    bool SkipPast(std::string_view end)
    {
        while (!Matches(at, end))
        {
            if (At(at) == '\0')
                return false;
            ++at;
        }
        at += end.size();
        return true;
    }
    bool SkipDoctype()
    {
        while (At(at) != '>')
        {
            if (At(at) == '\0')
                return false;
            if (At(at) != '[')
            {
                ++at;
                continue;
            }
            ++at;
            for (int brackets = 1; brackets > 0; ++at)
            {
                if (At(at) == '[')
                    ++brackets;
                else if (At(at) == ']')
                    --brackets;
                else if (At(at) == '\0')
                    return false;
            }
        }
        ++at;
        return true;
    }

    Node ReadNodeAfterBracket()
    {
        if (At(at) == '?')
        {
            ++at;
            return SkipPast("?>") ? Node::Complete : Node::Error;
        }
        if (At(at) == '!')
        {
            if (Matches(at, "!--"))
            {
                at += 3;
                return SkipPast("-->") ? Node::Complete : Node::Error;
            }
            if (Matches(at, "![CDATA["))
            {
                at += 8;
                return SkipPast("]]>") ? Node::Complete : Node::Error;
            }
            if (Matches(at, "!DOCTYPE") && IsSpace(At(at + 8)))
            {
                at += 9;
                return SkipDoctype() ? Node::Complete : Node::Error;
            }
            ++at;
            return SkipPast(">") ? Node::Complete : Node::Error;
        }

        const std::size_t nameStart = at;
        SkipWhile(IsNameChar);
        if (at == nameStart)
            return Node::Error;
        SkipSpace();
        while (IsAttributeNameChar(At(at)))
        {
            SkipWhile(IsAttributeNameChar);
            SkipSpace();
            if (At(at) != '=')
                return Node::Error;
            ++at;
            SkipSpace();
            const char quote = At(at);
            if (quote != '\'' && quote != '"')
                return Node::Error;
            ++at;
            while (At(at) != quote && At(at) != '\0')
                ++at;
            if (At(at) != quote)
                return Node::Error;
            ++at;
            SkipSpace();
        }
        if (At(at) == '>')
        {
            ++at;
            return Node::Opened;
        }
        if (At(at) == '/' && At(at + 1) == '>')
        {
            at += 2;
            return Node::Complete;
        }
        return Node::Error;
    }

    std::string_view text;
    std::size_t at = 0;
};

std::string_view NameOf(const rapidxml::xml_node<>& node)
{
    return std::string_view(node.name(), node.name_size());
}

std::string_view TextOf(const rapidxml::xml_node<>& node)
{
    return std::string_view(node.value(), node.value_size());
}

bool IsElement(const rapidxml::xml_node<>* node, std::string_view name)
{
    return node && node->type() == rapidxml::node_element && NameOf(*node) == name;
}

// Reads a version piece the way std::stoul does: leading white space and a sign allowed, digits up
// to the first other character.
bool ReadNumber(const std::string& piece, unsigned long& number)
{
    try
    {
        number = std::stoul(piece, nullptr, 10);
        return true;
    }
    catch (const std::logic_error&) // invalid_argument, out_of_range
    {
        return false;
    }
}

} // namespace

bool PlistDocument::Load(const std::string& path)
{
    root = nullptr;
    document.clear();
    buffer.clear();

    std::string fileText;
    std::string error;
    if (!Platform::ReadRegularFile(path, kMaxPlistSize, fileText, error))
        return false;
    // The parser sees the lines joined; the probe must look at the same text.
    std::string joined;
    joined.reserve(fileText.size());
    for (char c : fileText)
    {
        if (c != '\n')
            joined += c;
    }
    if (!NestingProbe(joined).WithinBound(kMaxNesting))
        return false;
    try
    {
        if (!ParseXmlText(path, joined, document, buffer, false))
            return false;
    }
    catch (const std::exception&)
    {
        document.clear();
        buffer.clear();
        return false;
    }
    if (rapidxml::xml_node<>* plist = document.first_node("plist"))
        root = plist->first_node("dict");
    return true;
}

const rapidxml::xml_node<>* PlistDocument::ValueNode(const std::string& key) const
{
    if (!root)
        return nullptr;
    for (const rapidxml::xml_node<>* node = root->first_node(); node; node = node->next_sibling())
    {
        if (IsElement(node, "key") && TextOf(*node) == key)
            return node->next_sibling();
    }
    return nullptr;
}

std::string PlistDocument::StringValue(const std::string& key, const std::string& defaultValue) const
{
    const rapidxml::xml_node<>* node = ValueNode(key);
    if (!IsElement(node, "string"))
        return defaultValue;
    return std::string(TextOf(*node));
}

std::string BundleVersion(const PlistDocument& document)
{
    std::string text = document.StringValue("CFBundleVersion", "");
    if (text.empty())
        text = document.StringValue("CFBundleShortVersionString", "");

    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size())
    {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos)
            dot = text.size();
        if (dot > start)
            pieces.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    if (pieces.size() < 3)
        return {};

    std::string version;
    for (std::size_t i = 0; i < 3; ++i)
    {
        unsigned long number = 0;
        if (!ReadNumber(pieces[i], number))
            return {};
        version += (i == 0 ? "" : ".") + std::to_string(number);
    }
    unsigned long fourth = 0;
    if (pieces.size() >= 4 && ReadNumber(pieces[3], fourth))
        version += "." + std::to_string(fourth);
    return version;
}

} // namespace Velmora::IPC
