/*
 * Tests the confirm file stored next to a downloaded installer: WriteConfirmFile records the size,
 * checksum and extension as pretty-printed JSON, CheckConfirmFile compares the recorded size with
 * the file on disk and deletes a confirm file that does not match, and InstallerExtension prefers
 * the recorded extension over the file name's. The fixture supplies the installer record, its temp
 * folder and a log capture, so reading errors can be checked as logged entries. The last tests
 * plant a symlink and a FIFO where the confirm file belongs.
 */
#include "updatemanager/src/ConfirmFile.h"
#include "updatemanager/src/Installer.h"

#include "support/Files.h"
#include "support/InstallerRecordTest.h"
#include "support/TempDir.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace Velmora::UpdateManager;
namespace fs = std::filesystem;

namespace
{

class ConfirmFileTest : public InstallerRecordTest
{
protected:
    // An alias for the base fixture's installer path; the confirm file is always that path plus
    // ".confirm".
    const std::string& file = path;
    const std::string confirm = path + ".confirm";
};

TEST_F(ConfirmFileTest, WritesBoostPrettyJsonWithStringValuesInOrder)
{
    dir.Write("Product.dmg", "hello");
    // The size is written as the string "5" for the five bytes of "hello", and the keys keep the
    // order size, checksum, extension.
    WriteConfirmFile(installer, "0123abcd", ".zip", "");
    EXPECT_EQ(ReadFile(confirm), "{\n"
                                 "    \"size\": \"5\",\n"
                                 "    \"checksum\": \"0123abcd\",\n"
                                 "    \"extension\": \".zip\"\n"
                                 "}\n");
}

TEST_F(ConfirmFileTest, FillsInChecksumAndExtensionFromTheFile)
{
    // The checksum and extension are passed empty, so WriteConfirmFile has to derive them from the
    // target file.
    struct Case
    {
        const char* name;
        std::string target;                 // "": the record's installer
        std::optional<std::string> content; // none: no such file
        std::string expected;
    };
    // The extension is taken from the last dot of the file name, so a name without a dot gets "",
    // and a missing file records size 0 with an empty checksum.
    const Case cases[] = {
        {"the installer", "", "hello", ConfirmJson("5", "5d41402abc4b2a76b9719d911017c592", ".dmg")},
        {"a component whose name has no dot", dir / "sub/part", "",
         ConfirmJson("0", "d41d8cd98f00b204e9800998ecf8427e", "")},
        {"a missing file: size 0 and no checksum", dir / "missing.pkg", std::nullopt,
         ConfirmJson("0", "", ".pkg")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string target = c.target.empty() ? file : c.target;
        if (c.content)
            dir.Write(fs::relative(target, dir.Path()), *c.content);
        dir.Write(fs::relative(target + ".confirm", dir.Path()),
                  std::string(500, ' ')); // replaced, not appended to
        WriteConfirmFile(installer, "", "", c.target);
        EXPECT_EQ(ReadFile(target + ".confirm"), c.expected);
    }
}

TEST_F(ConfirmFileTest, WriteFailureReachesTheCaller)
{
    try
    {
        // The confirm file's folder does not exist, so opening it fails and the error surfaces as
        // Boost's JSON writer exception, naming the confirm path rather than the installer path.
        WriteConfirmFile(installer, "x", ".dmg", dir / "no-such-folder/file.dmg");
        FAIL() << "no exception";
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        EXPECT_EQ(error.message(), "cannot open file");
        EXPECT_EQ(error.filename(), dir / "no-such-folder/file.dmg.confirm");
    }
}

TEST_F(ConfirmFileTest, CheckAgainstRecordedSize)
{
    struct Case
    {
        const char* name;
        std::string content; // file content
        std::string json;    // confirm file content
        bool confirmed;
    };
    const std::string body(1000, 'x');
    // The recorded size may be a JSON string with blanks around the digits, or a JSON number, but
    // it must be a whole non-negative value that fits in 64 bits. An empty installer is never
    // confirmed, not even against size 0.
    const std::vector<Case> cases = {
        {"matching size", body, "{\"size\": \"1000\"}", true},
        {"white space around the digits", body, "{\"size\": \" \\t1000\\n \"}", true},
        {"number instead of string", body, "{\"size\": 1000, \"other\": \"x\"}", true},
        {"different size", body, "{\"size\": \"999\"}", false},
        {"trailing characters", body, "{\"size\": \"1000abc\"}", false},
        {"inner blank", body, "{\"size\": \"10 00\"}", false},
        {"negative", body, "{\"size\": \"-1000\"}", false},
        {"beyond 64 bits", body, "{\"size\": \"99999999999999999999\"}", false},
        {"no size member", body, "{\"checksum\": \"abc\"}", false},
        {"size is an object", body, "{\"size\": {\"a\": \"1000\"}}", false},
        {"empty file and size 0", "", "{\"size\": \"0\"}", false},
        {"empty file and size 1000", "", "{\"size\": \"1000\"}", false},
    };
    for (const Case& c : cases)
    {
        dir.Write("Product.dmg", c.content);
        dir.Write("Product.dmg.confirm", c.json);
        EXPECT_EQ(CheckConfirmFile(file, confirm), c.confirmed) << c.name;
        // A confirm file that does not confirm is deleted, so the download counts as incomplete.
        EXPECT_EQ(fs::exists(confirm), c.confirmed) << c.name;
    }
    // These rejections are by value, not by a parse error, so nothing is logged.
    EXPECT_TRUE(log.Take().empty());

    // No installer file at all.
    fs::remove(file);
    dir.Write("Product.dmg.confirm", "{\"size\": \"0\"}");
    EXPECT_FALSE(CheckConfirmFile(file, confirm));
    EXPECT_FALSE(fs::exists(confirm));
}

TEST_F(ConfirmFileTest, InstallerBeyondTwoGibibytesIsConfirmed)
{
    // 2147483653 bytes, more than a signed 32-bit count can hold, so the comparison must use the
    // full file size.
    const uintmax_t size = 2147483648ull + 5;
    {
        std::ofstream create(file);
    }
    fs::resize_file(file, size); // sparse: no disk space used
    dir.Write("Product.dmg.confirm", "{\"size\": \"" + std::to_string(size) + "\"}");
    EXPECT_TRUE(CheckConfirmFile(file, confirm));

    dir.Write("Product.dmg.confirm", "{\"size\": \"5\"}"); // the size cut to 32 bits
    EXPECT_FALSE(CheckConfirmFile(file, confirm));
}

TEST_F(ConfirmFileTest, UnreadableConfirmFilesAreLoggedAndRemoved)
{
    dir.Write("Product.dmg", "abc");
    // A missing confirm file is logged as a read error under the update_manager channel.
    EXPECT_FALSE(CheckConfirmFile(file, confirm));
    EXPECT_EQ(log.TakeEntries(), (std::vector<LogCapture::Entry>{
                                     {"update_manager", "error", "Error reading confirm file " + confirm}}));

    // Data after the JSON object makes the parser fail; its message is appended in parentheses and
    // the confirm file is removed.
    dir.Write("Product.dmg.confirm", "{\"size\": \"3\"} trailing");
    EXPECT_FALSE(CheckConfirmFile(file, confirm));
    EXPECT_FALSE(fs::exists(confirm));
    // The reader's text names the file and the line, with no blank before the parenthesis.
    EXPECT_EQ(log.TakeEntries(),
              (std::vector<LogCapture::Entry>{
                  {"update_manager", "error",
                   "Error reading confirm file " + confirm + "(" + confirm + "(1): garbage after data)"}}));
}

TEST_F(ConfirmFileTest, RecordedExtensionWins)
{
    dir.Write("Product.dmg", "abc");
    // Without a confirm file, or with an empty or unparsable recorded extension, the extension
    // comes from the file name's last component: ".gz" for "archive.tar.gz", and nothing for
    // "installer" even inside "folder.app".
    EXPECT_EQ(InstallerExtension(file), ".dmg"); // no confirm file

    dir.Write("Product.dmg.confirm", "{\"size\": \"3\", \"checksum\": \"\", \"extension\": \".zip\"}");
    EXPECT_EQ(InstallerExtension(file), ".zip");

    dir.Write("Product.dmg.confirm", "{\"size\": \"3\", \"extension\": \"\"}");
    EXPECT_EQ(InstallerExtension(file), ".dmg");
    dir.Write("Product.dmg.confirm", "{\"size\": \"3\"");
    EXPECT_EQ(InstallerExtension(file), ".dmg");
    EXPECT_EQ(InstallerExtension(dir / "folder.app/installer"), "");
    EXPECT_EQ(InstallerExtension(dir / "archive.tar.gz"), ".gz");
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(ConfirmFileTest, PlantedLinksAreNotFollowed)
{
    dir.Write("Product.dmg", "abc");
    const std::string victim = dir.Write("victim", "{\"size\": \"3\", \"extension\": \".zip\"}");
    // The link's target is valid JSON with a different extension, so a read through the link would
    // be visible as ".zip".
    fs::create_symlink(victim, confirm);

    // Reading: the link is not taken as the confirm file, and only the link is removed.
    EXPECT_EQ(InstallerExtension(file), ".dmg");
    EXPECT_FALSE(CheckConfirmFile(file, confirm));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(confirm)));
    EXPECT_EQ(ReadFile(victim), "{\"size\": \"3\", \"extension\": \".zip\"}");

    // Writing: neither an existing target nor a new one is written through the link.
    fs::create_symlink(victim, confirm);
    EXPECT_THROW(WriteConfirmFile(installer, "x", ".dmg", ""), boost::property_tree::json_parser_error);
    EXPECT_EQ(ReadFile(victim), "{\"size\": \"3\", \"extension\": \".zip\"}");
    fs::remove(confirm);
    fs::create_symlink(dir / "created-elsewhere", confirm);
    EXPECT_THROW(WriteConfirmFile(installer, "x", ".dmg", ""), boost::property_tree::json_parser_error);
    EXPECT_FALSE(fs::exists(dir / "created-elsewhere"));
}

TEST_F(ConfirmFileTest, PlantedFifoDoesNotBlock)
{
    dir.Write("Product.dmg", "abc");
    // A FIFO has no writer, so an ordinary blocking open would hang; each call below must return
    // and the check must remove it.
    ASSERT_EQ(mkfifo(confirm.c_str(), 0666), 0);
    EXPECT_EQ(InstallerExtension(file), ".dmg");
    EXPECT_THROW(WriteConfirmFile(installer, "x", ".dmg", ""), boost::property_tree::json_parser_error);
    EXPECT_FALSE(CheckConfirmFile(file, confirm));
    // symlink_status looks at the directory entry itself, so this proves the FIFO entry is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(confirm)));
}

} // namespace
