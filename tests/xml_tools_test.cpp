/*
 * These tests check ReadXmlFile, which reads a file into a caller-owned buffer and parses it into
 * a rapidxml document. The document's node values point into that buffer, so each test keeps the
 * buffer alive next to its document. The last argument selects a fuller flag set that keeps the
 * declaration and comments as nodes and checks closing tags. The tests cover how lines are joined,
 * false results for unreadable or empty files, documents with no root, and the exact message
 * thrown for malformed input. ParseErrorText strips the trailing source position so that the
 * expected texts do not depend on where the throw sits in xml_tools.cpp.
 */
#include "basictools/xml_tools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

using Velmora::ReadXmlFile;
using namespace std::string_literals;

namespace
{
// Uses value_size rather than stopping at a terminator; returning "<missing>" makes an absent node
// fail EXPECT_EQ with a readable string instead of dereferencing null.
std::string Value(rapidxml::xml_node<>* node)
{
    return node ? std::string(node->value(), node->value_size()) : "<missing>";
}

// The message of the exception ReadXmlFile throws, without its source position.
std::string ParseErrorText(const std::string& path)
{
    rapidxml::xml_document<> document;
    std::string buffer;
    try
    {
        ReadXmlFile(path, document, buffer, false);
    }
    catch (const std::exception& error)
    {
        std::string text = error.what();
        std::smatch position;
        // The message must end with a parenthesised "...basictools/xml_tools.cpp:<digits>)" group,
        // with no parentheses inside the group; that suffix is what gets cut below.
        EXPECT_TRUE(
            std::regex_search(text, position, std::regex(R"(\([^()]*basictools/xml_tools\.cpp:\d+\)$)")))
            << text;
        // Drops exactly the matched suffix, leaving "Failed to parse file: ...at location:
        // <excerpt>".
        return text.substr(0, text.size() - position.length());
    }
    // Reached only when ReadXmlFile returned without throwing; the empty result then also fails
    // the caller's comparison.
    ADD_FAILURE() << "no exception for " << path;
    return {};
}

// The version string is split across a line break, so reading "4.2.1" back proves the lines were
// joined without a line feed.
const char* const kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleVersion</key>
	<string>4.2.
1</string>
</dict>
</plist>
)";
} // namespace

TEST(ReadXmlFile, LinesAreJoinedWithoutLineFeeds)
{
    TempDir dir;
    rapidxml::xml_document<> document;
    std::string buffer;
    ASSERT_TRUE(ReadXmlFile(dir.Write("Info.plist", kPlist), document, buffer, false));
    // The joined text stays in the buffer, and not one '\n' may remain in it.
    EXPECT_EQ(buffer.find('\n'), std::string::npos);
    rapidxml::xml_node<>* dict =
        document.first_node("plist") ? document.first_node("plist")->first_node("dict") : nullptr;
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(Value(dict->first_node("key")), "CFBundleVersion");
    EXPECT_EQ(Value(dict->first_node("string")), "4.2.1");

    // A carriage return before a line feed stays in the text; a byte-order mark is skipped.
    rapidxml::xml_document<> crlf;
    std::string crlfBuffer;
    ASSERT_TRUE(ReadXmlFile(dir.Write("crlf.xml", "\xEF\xBB\xBF<a>x\r\ny</a>\r\n"), crlf, crlfBuffer, false));
    // Only the line feed of "\r\n" is dropped, so "x\r\ny" reads back as "x\ry".
    EXPECT_EQ(Value(crlf.first_node("a")), "x\ry");
}

TEST(ReadXmlFile, FullFlagSetKeepsDeclarationAndComments)
{
    TempDir dir;
    rapidxml::xml_document<> document;
    std::string buffer;
    // Passing true selects the full flag set, which is why the declaration and the comment show up
    // as the first two nodes.
    ASSERT_TRUE(
        ReadXmlFile(dir.Write("f.xml", "<?xml version=\"1.0\"?><!-- c --><a/>"), document, buffer, true));
    ASSERT_NE(document.first_node(), nullptr);
    EXPECT_EQ(document.first_node()->type(), rapidxml::node_declaration);
    ASSERT_NE(document.first_node()->next_sibling(), nullptr);
    EXPECT_EQ(document.first_node()->next_sibling()->type(), rapidxml::node_comment);

    // Closing tags are checked with the full set only.
    EXPECT_THROW(ReadXmlFile(dir.Write("g.xml", "<a><b></a></b>"), document, buffer, true), std::exception);
}

TEST(ReadXmlFile, UnreadableOrEmptyFilesGiveFalse)
{
    TempDir dir;
    rapidxml::xml_document<> document;
    std::string buffer = "kept";
    // A missing file gives false without throwing, and so does a directory on the next line; the
    // buffer keeps its old content.
    EXPECT_FALSE(ReadXmlFile(dir / "missing.xml", document, buffer, false));
    EXPECT_FALSE(ReadXmlFile(dir.Path().string(), document, buffer, false));
    EXPECT_EQ(buffer, "kept");
    // Once the line feeds are removed, these files hold nothing, so each one counts as empty and
    // the fresh buffer stays "".
    for (const char* empty : {"", "\n", "\n\n\n"})
    {
        std::string fresh;
        EXPECT_FALSE(ReadXmlFile(dir.Write("empty.xml", empty), document, fresh, false));
        EXPECT_EQ(fresh, "");
    }
}

TEST(ReadXmlFile, DocumentWithoutRootParsesEmpty)
{
    TempDir dir;
    // Whitespace only, a lone comment and a lone declaration all parse; with the reduced flag set
    // none of them yields a node, so first_node is null.
    for (const char* text : {"   ", "<!-- only a comment -->", "<?xml version=\"1.0\"?>"})
    {
        rapidxml::xml_document<> document;
        std::string buffer;
        EXPECT_TRUE(ReadXmlFile(dir.Write("noroot.xml", text), document, buffer, false)) << text;
        EXPECT_EQ(document.first_node(), nullptr) << text;
    }
}

TEST(ReadXmlFile, MalformedFilesReportTheParserTextAndAnExcerpt)
{
    TempDir dir;
    // 150 stray characters with no ">" among them, so the excerpt is cut at 100 characters.
    const std::string longStray(150, 's');
    struct Case
    {
        std::string content;
        std::string parserText;
        std::string excerpt;
    };
    // Each case gives the parser's own text and the excerpt from the error position, which
    // together form "Failed to parse file: <path>\nwith message: \"<text>\"\nat location:
    // <excerpt>".
    const Case cases[] = {
        // Unclosed element at the end: the position is the end of the buffer.
        {"<plist>\n<dict>\n<key>k</key>\n", "unexpected end of data", ""},
        // A stray character before the first "<": up to and including the first ">".
        {"x<plist version=\"1.0\"><dict/></plist>", "expected <", "x<plist version=\"1.0\">"},
        // No ">" within 100 characters.
        {longStray + "<a/>", "expected <", longStray.substr(0, 100)},
        // A NUL byte ends the text the parser sees.
        {"<a>text\0</a>"s, "unexpected end of data", ""},
        {"<a b=c/>", "expected ' or \"", "c/>"},
        {"<a>&#xZZ;</a>", "expected ;", "ZZ;</a>"},
        {"<a><>text</a>", "expected element name", ">"},
        {"<a><!-- unclosed", "unexpected end of data", ""},
    };
    for (const auto& c : cases)
    {
        // Every case overwrites the same bad.xml, so the path in the expected text is the same
        // each time.
        std::string path = dir.Write("bad.xml", c.content);
        EXPECT_EQ(ParseErrorText(path), "Failed to parse file: " + path + "\nwith message: \"" +
                                            c.parserText + "\"\nat location: " + c.excerpt)
            << c.content;
    }
}
