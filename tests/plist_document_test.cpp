#include "ipc/PlistDocument.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

using Velmora::IPC::BundleVersion;
using Velmora::IPC::PlistDocument;

namespace
{

std::string Plist(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictBody + "\n</dict>\n</plist>\n";
}

std::string Key(const std::string& key, const std::string& value)
{
    return "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
}

std::string Repeat(const std::string& text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(BundleVersion, NormalisesThePiecesTheWayStoulReadsThem)
{
    struct Case
    {
        std::string dict;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Key("CFBundleVersion", "1.02.3"), "1.2.3"},
        {Key("CFBundleVersion", "1.2.3.0"), "1.2.3.0"},
        {Key("CFBundleVersion", "1.2"), ""},
        {Key("CFBundleVersion", "1.2.3.x"), "1.2.3"},
        {Key("CFBundleVersion", "1.2.3.4.5"), "1.2.3.4"},
        {Key("CFBundleVersion", ".1..2...3."), "1.2.3"},
        {Key("CFBundleVersion", " 3. 4.\t5"), "3.4.5"},
        {Key("CFBundleVersion", "3abc.1.2b"), "3.1.2"},
        {Key("CFBundleVersion", "1.x.3"), ""},
        {Key("CFBundleVersion", "99999999999999999999.1.2"), ""},
        // The short version only stands in for a missing or empty bundle version.
        {Key("CFBundleVersion", "") + Key("CFBundleShortVersionString", "4.5.6"), "4.5.6"},
        {Key("CFBundleShortVersionString", "4.5.6"), "4.5.6"},
        {Key("CFBundleVersion", "7.8") + Key("CFBundleShortVersionString", "4.5.6"), ""},
        {"<key>CFBundleVersion</key><integer>5</integer>" + Key("CFBundleShortVersionString", "4.5.6"),
         "4.5.6"},
        {Key("CFBundleName", "Foo"), ""},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        PlistDocument document;
        ASSERT_TRUE(document.Load(dir.Write("Info.plist", Plist(c.dict)))) << c.dict;
        EXPECT_EQ(BundleVersion(document), c.expected) << c.dict;
    }
}

TEST(PlistDocument, FindsTheRootDictionaryOnlyInsideAPlistElement)
{
    struct Case
    {
        std::string xml;
        bool hasRoot;
    };
    const std::vector<Case> cases = {
        {"<plist><dict><key>K</key><string>v</string></dict></plist>", true},
        {"<dict><key>K</key><string>v</string></dict>", false},
        {"<plist><array><string>v</string></array></plist>", false},
        {"<plist/>", false},
        {"<other><plist><dict><key>K</key><string>v</string></dict></plist></other>", false},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        PlistDocument document;
        EXPECT_TRUE(document.Load(dir.Write("Info.plist", c.xml))) << c.xml;
        EXPECT_EQ(document.HasRootDictionary(), c.hasRoot) << c.xml;
        EXPECT_EQ(document.StringValue("K", "default"), c.hasRoot ? "v" : "default") << c.xml;
    }
}

TEST(PlistDocument, LooksUpTheFirstMatchingKeyAndItsFollowingNode)
{
    TempDir dir;
    PlistDocument document;
    ASSERT_TRUE(document.Load(dir.Write(
        "Info.plist", Plist("<key>Number</key><integer>12</integer>\n"
                            "<key>Name</key><string>First</string><key>Name</key><string>Second</string>\n"
                            "<key>name</key><string>lower</string>\n"
                            "<key>Split</key><string>one\ntwo</string>\n"
                            "<key>Empty</key><string/>\n"
                            "<key>Last</key>"))));
    ASSERT_TRUE(document.HasRootDictionary());

    const rapidxml::xml_node<>* number = document.ValueNode("Number");
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(std::string(number->name()), "integer");
    EXPECT_EQ(document.StringValue("Number", "default"), "default");

    EXPECT_EQ(document.StringValue("Name", ""), "First");
    EXPECT_EQ(document.StringValue("name", ""), "lower");
    // Lines are joined as read: a value written over two lines has no line break.
    EXPECT_EQ(document.StringValue("Split", ""), "onetwo");
    EXPECT_EQ(document.StringValue("Empty", "default"), "");
    EXPECT_EQ(document.ValueNode("Last"), nullptr);
    EXPECT_EQ(document.ValueNode("Absent"), nullptr);
    EXPECT_EQ(document.StringValue("string", "default"), "default");
}

TEST(PlistDocument, UnreadableFilesLeaveNoRootAndThrowNothing)
{
    TempDir dir;
    const std::string fifo = dir / "fifo.plist";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> paths = {
        dir / "absent.plist",
        dir.Write("empty.plist", ""),
        dir.Write("broken.plist", "<plist><dict><key>K</key><string>v</string></dict>"),
        dir.Write("garbage.plist", "not xml at all"),
        dir.Path().string(), // a folder
        fifo,                // never opened: reading it would wait for a writer
        dir.Write("huge.plist", Plist(Key("CFBundleVersion", "1.2.3") + Repeat(" ", 5 * 1024 * 1024))),
    };
    for (const std::string& path : paths)
    {
        PlistDocument document;
        EXPECT_FALSE(document.Load(path)) << path;
        EXPECT_FALSE(document.HasRootDictionary()) << path;
        EXPECT_EQ(BundleVersion(document), "") << path;
    }

    // A failed load also forgets what an earlier one found.
    PlistDocument document;
    ASSERT_TRUE(document.Load(dir.Write("good.plist", Plist(Key("CFBundleVersion", "1.2.3")))));
    EXPECT_EQ(BundleVersion(document), "1.2.3");
    EXPECT_FALSE(document.Load(dir / "absent.plist"));
    EXPECT_EQ(BundleVersion(document), "");
}

// The parser recurses once per open element: these would overflow the stack if they reached it.
// The closing tags hidden in comments, attribute values, declarations and document types must not
// make the nesting look shallower than the parser would see it.
TEST(PlistDocument, DeeplyNestedFilesAreRefusedWithoutReachingTheParser)
{
    const std::vector<std::string> units = {
        "<a>",
        "<a><!-- </a> -->",
        "<a x='</a>' y=\"</a>\">",
        "<a><![CDATA[</a>]]>",
        "<a><!DOCTYPE d [<!ENTITY e '</a>'>]>",
        "<a><?pi </a> ?>",
        "<a><!unknown </a>",
        "<a><b/>",
        "<a>&#60;/a>",
    };
    TempDir dir;
    for (const std::string& unit : units)
    {
        std::string text = "<plist><dict><key>CFBundleVersion</key><string>1.2.3</string>";
        // Two of every three units open an element that stays open.
        text += Repeat(unit + unit + "</a>", 150000);
        text += "</dict></plist>";
        PlistDocument document;
        EXPECT_FALSE(document.Load(dir.Write("deep.plist", text))) << unit;
        EXPECT_FALSE(document.HasRootDictionary()) << unit;
    }

    // Ordinary nesting, and closing tags that really close, stay well within the bound.
    PlistDocument document;
    ASSERT_TRUE(document.Load(
        dir.Write("nested.plist", Plist(Key("CFBundleVersion", "1.2.3") + Repeat("<key>A</key><array>", 100) +
                                        Repeat("</array>", 100) +
                                        Repeat("<key>B</key><dict><key>C</key><true/></dict>", 5000)))));
    EXPECT_EQ(BundleVersion(document), "1.2.3");
}

} // namespace
