/*
 * Tests the version finders: a bundle finder that reads CFBundleVersion from an application
 * bundle's Info.plist, a JSON finder that reads a top-level "version" member, a registry finder
 * that only splits and keeps its strings, and a set that tries finders in order. Each test builds
 * files under a temporary directory, runs a finder through the fixture's Run helper, and checks
 * the return value, the found flag and the version text. Several tests also check the debug or
 * warning lines captured from the update_manager log. Loops that count log lines clear the capture
 * before each case.
 */
#include "updatemanager/src/scanner/VersionFinder.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace Velmora::UpdateManager;

namespace
{

std::string InfoPlist(const std::string& dictBody)
{
    // Wraps the caller's keys in a minimal plist document, so each case supplies only the
    // dictionary body.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictBody +
           "\n</dict>\n</plist>\n";
}

class VersionFinderTest : public ::testing::Test
{
protected:
    // Capture starts at debug level so that the "Found version" and "Didn't find" debug lines
    // counted below are recorded.
    void SetUp() override { log.Start("update_manager debug\n"); }
    void TearDown() override { log.Stop(); }

    // An application bundle whose Info.plist holds `dictBody`; returns the bundle's path.
    std::string Bundle(const std::string& name, const std::string& dictBody)
    {
        // The returned bundle path is the directory above Contents, which is the path the finders
        // are given.
        dir.Write(name + "/Contents/Info.plist", InfoPlist(dictBody));
        return dir / name;
    }
    std::string VersionedBundle(const std::string& name, const std::string& version)
    {
        return Bundle(name, "<key>CFBundleVersion</key><string>" + version + "</string>");
    }

    struct Result
    {
        bool returned;
        bool found;
        std::string version;
    };
    // Seeding the version with `start` lets a test tell a version left untouched from one that
    // Find cleared or replaced.
    static Result Run(VersionFinder& finder, const std::string& start = "start")
    {
        Result result{false, true, start}; // `found` starts true: Find must set it either way
        result.returned = finder.Find(result.version, result.found);
        return result;
    }

    TempDir dir;
    LogCapture log{"update_manager"};
};

TEST_F(VersionFinderTest, BundleFinderReadsTheNormalisedBundleVersion)
{
    // The leading zero of the first component is dropped: "02.4.0.1764" becomes "2.4.0.1764".
    FileVersionFinder finder(VersionedBundle("Foo.app", "02.4.0.1764"));
    const Result result = Run(finder);
    EXPECT_TRUE(result.returned);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.version, "2.4.0.1764");
    EXPECT_EQ(log.Count("debug", "FileVersion: Found version 2.4.0.1764 for item " + (dir / "Foo.app")), 1);
}

TEST_F(VersionFinderTest, BundleFinderOutcomes)
{
    struct Case
    {
        std::string path;
        bool returned;
        bool found;
        std::string version;
    };
    // A missing path or an empty path gives found false. A bundle whose Info.plist is missing or
    // unparsable gives found true with the version untouched. A readable plist with no version
    // key, a two-part version such as "1.2", or a document without a plist root gives found true
    // and an emptied version.
    const std::vector<Case> cases = {
        {dir / "Absent.app", false, false, "start"},
        {"", false, false, "start"},
        // The bundle is there but its property list is not: nothing read, version untouched.
        {dir.Write("NoPlist.app/Contents/MacOS/foo", "x"), false, true, "start"},
        {(dir.Write("Broken.app/Contents/Info.plist", "<plist><dict>"), dir / "Broken.app"), false, true,
         "start"},
        // A readable property list without a usable version empties the version.
        {Bundle("NoKeys.app", "<key>CFBundleName</key><string>Foo</string>"), false, true, ""},
        {VersionedBundle("TwoNumbers.app", "1.2"), false, true, ""},
        {(dir.Write("NotAPlist.app/Contents/Info.plist", "<dict/>"), dir / "NotAPlist.app"), false, true, ""},
    };
    for (const Case& c : cases)
    {
        FileVersionFinder finder(c.path);
        const Result result = Run(finder);
        EXPECT_EQ(result.returned, c.returned) << c.path;
        EXPECT_EQ(result.found, c.found) << c.path;
        EXPECT_EQ(result.version, c.version) << c.path;
    }
}

TEST_F(VersionFinderTest, JsonFinderReadsTheTopLevelVersionMember)
{
    // The nested "version" under x must not be picked up; only the top-level member counts.
    const std::string path =
        dir.Write("product.json", R"({"name":"Foo","version":"3.1.4","x":{"version":"9"}})");
    JsonVersionFinder finder(path);
    const Result result = Run(finder);
    EXPECT_TRUE(result.returned);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.version, "3.1.4");
    EXPECT_EQ(log.Count("debug", "JsonVersion: Found version 3.1.4 for item " + path), 1);

    // An empty member is taken as it is and counts as no version.
    JsonVersionFinder empty(dir.Write("empty.json", R"({"version":""})"));
    EXPECT_EQ(Run(empty).version, "");
    EXPECT_FALSE(Run(empty).returned);
}

// Whatever sits at a version file's path, the finder neither hangs, nor reads without bound, nor
// overflows its stack: each case is a logged rejection that leaves the version untouched.
TEST_F(VersionFinderTest, JsonFinderRejectsBadAndPlantedFiles)
{
    // Opening a FIFO for reading blocks until a writer appears, so the finder must reject it by
    // file type rather than by reading it.
    const std::string fifo = dir / "fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        std::string path;
        std::string message; // the end of the warning
    };
    // Each warning must begin with the path-bearing prefix. The syntax case's empty message
    // matches any parser text. The 2 MiB padding exceeds the 1048576-byte limit, and 200000 nested
    // arrays exceed the 512-level limit.
    const std::vector<Case> cases = {
        {dir.Write("noversion.json", R"({"name":"Foo"})"), "No such node (version)"},
        {dir.Write("syntax.json", R"({"version":)"), ""},
        {dir.Write("array.json", R"(["version"])"), "No such node (version)"},
        {fifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.Path().string(), "not a regular file"},
        {dir.Write("huge.json", R"({"version":"1.0","pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}"),
         "larger than 1048576 bytes"},
        {dir.Write("deep.json", std::string(200000, '[') + std::string(200000, ']')),
         "nesting deeper than 512 levels"},
    };
    for (const Case& c : cases)
    {
        log.Clear();
        JsonVersionFinder finder(c.path);
        const Result result = Run(finder);
        EXPECT_FALSE(result.returned) << c.path;
        EXPECT_TRUE(result.found) << c.path;
        EXPECT_EQ(result.version, "start") << c.path;
        const std::vector<std::string> warnings =
            log.Find("warning", "Bad json syntax in file '" + c.path + "': ");
        ASSERT_EQ(warnings.size(), 1u) << c.path;
        EXPECT_NE(warnings[0].find(c.message), std::string::npos) << warnings[0];
    }
}

TEST_F(VersionFinderTest, FindersExpandFolderMacrosInTheirPath)
{
    // HOME is process-wide, so it is saved here and restored, or unset again, before the
    // assertions.
    const char* oldHome = std::getenv("HOME");
    const std::optional<std::string> savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
    // The <user> macro is taken from HOME, so pointing HOME at the temp directory puts the bundle
    // under it.
    setenv("HOME", dir.Path().c_str(), 1);
    VersionedBundle("Apps/Foo.app", "5.6.7");
    FileVersionFinder finder("<user>Apps/Foo.app");
    JsonVersionFinder json("<data>Velmora/<other>.json");
    // HOME is restored before Path() is checked, which shows that expansion happens in the
    // constructors and the expanded path is kept.
    if (savedHome)
        setenv("HOME", savedHome->c_str(), 1);
    else
        unsetenv("HOME");

    EXPECT_EQ(finder.Path(), dir.Path().string() + "/Apps/Foo.app");
    EXPECT_EQ(Run(finder).version, "5.6.7");
    // <data> expands to /Library, while the unknown <other> macro is left in the path as written.
    EXPECT_EQ(json.Path(), "/Library/Velmora/<other>.json");
}

TEST_F(VersionFinderTest, RegistryFinderKeepsItsStringsAndFindsNothing)
{
    // Only the last backslash splits the string: "Version" becomes the value name, and the forward
    // slash stays in the key path. Find then reports nothing found and leaves the version
    // untouched.
    RegKeyVersionFinder finder(L"HKLM\\Software\\Velmora/Foo\\Version", L"second", L"");
    EXPECT_EQ(finder.KeyPath(), L"HKLM\\Software\\Velmora/Foo");
    EXPECT_EQ(finder.ValueName(), L"Version");
    EXPECT_EQ(finder.Second(), L"second");
    EXPECT_EQ(finder.Third(), L"");
    const Result result = Run(finder);
    EXPECT_FALSE(result.returned);
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.version, "start");

    // With no backslash, the whole string becomes the key path and the value name is empty.
    RegKeyVersionFinder bare(L"Version", L"a", L"b");
    EXPECT_EQ(bare.KeyPath(), L"Version");
    EXPECT_EQ(bare.ValueName(), L"");
    EXPECT_EQ(bare.Third(), L"b");
}

TEST_F(VersionFinderTest, SetResultsFollowTheFirstSuccessAndWhatWasFound)
{
    const std::string versioned = VersionedBundle("Good.app", "1.2.3");
    const std::string noKeys = Bundle("NoKeys.app", "<key>CFBundleName</key><string>Foo</string>");
    const std::string json = dir.Write("good.json", R"({"version":"2.5"})");
    const std::string jsonNoVersion = dir.Write("noversion.json", R"({"name":"Foo"})");
    const std::string absent = dir / "Absent.app";

    using Make = std::unique_ptr<VersionFinder> (*)(const std::string&);
    // Captureless lambdas convert to the Make function pointer, so finder kinds can sit in a case
    // table.
    const Make file = [](const std::string& p) -> std::unique_ptr<VersionFinder>
    { return std::make_unique<FileVersionFinder>(p); };
    const Make jsonFinder = [](const std::string& p) -> std::unique_ptr<VersionFinder>
    { return std::make_unique<JsonVersionFinder>(p); };
    // The registry maker ignores its path argument; its case passes "".
    const Make regkey = [](const std::string&) -> std::unique_ptr<VersionFinder>
    { return std::make_unique<RegKeyVersionFinder>(L"HKLM\\Key\\Value", L"a", L""); };

    struct Case
    {
        std::string name;
        std::vector<std::pair<Make, std::string>> finders;
        bool returned;
        bool found;
        std::string version;
    };
    // A set returns true once any finder succeeds, and the first success supplies the version.
    // When something was found but nothing succeeded, the version ends as empty after the bundle
    // finder and unknown after the JSON finder. When nothing was found, or there are no finders,
    // it is not_installed.
    const std::vector<Case> cases = {
        {"missing bundle, then a JSON version", {{file, absent}, {jsonFinder, json}}, true, true, "2.5"},
        {"first success wins", {{file, versioned}, {jsonFinder, json}}, true, true, "1.2.3"},
        {"bundle without version keys", {{file, noKeys}}, false, true, ""},
        {"JSON without a version", {{jsonFinder, jsonNoVersion}}, false, true, "unknown"},
        {"a later finder may clear the empty text", {{file, noKeys}, {jsonFinder, json}}, true, true, "2.5"},
        {"only a registry rule", {{regkey, ""}}, false, false, "not_installed"},
        {"nothing exists",
         {{file, absent}, {jsonFinder, dir / "absent.json"}},
         false,
         false,
         "not_installed"},
        {"no finder at all", {}, false, false, "not_installed"},
    };
    for (const Case& c : cases)
    {
        log.Clear();
        VersionFinderSet set;
        for (const auto& [make, path] : c.finders)
            set.Add(make(path));
        // Size counts every finder added, including ones that will find nothing.
        EXPECT_EQ(set.Size(), c.finders.size());
        const Result result = Run(set);
        EXPECT_EQ(result.returned, c.returned) << c.name;
        EXPECT_EQ(result.found, c.found) << c.name;
        EXPECT_EQ(result.version, c.version) << c.name;
        // The set logs its "Didn't find" debug line exactly once when no finder succeeds, and
        // never otherwise.
        EXPECT_EQ(log.Count("debug", "VersionFinderSet: Didn't find any version number."), c.returned ? 0 : 1)
            << c.name;
    }
}

// Counts its runs, so that a test can see which finders of a set ran.
class CountingFinder : public VersionFinder
{
public:
    // The run counter is held by reference and must outlive the finder. When destroyed is given,
    // the finder appends its id there on destruction, which records the deletion order.
    CountingFinder(int& runs, bool result, std::vector<int>* destroyed = nullptr, int id = 0)
        : runs(runs), result(result), destroyed(destroyed), id(id)
    {
    }
    ~CountingFinder() override
    {
        if (destroyed)
            destroyed->push_back(id);
    }
    // Every run sets found to true, but only a succeeding finder writes "7.0".
    bool Find(std::string& version, bool& found) override
    {
        ++runs;
        found = true;
        if (result)
            version = "7.0";
        return result;
    }

private:
    int& runs;
    bool result;
    std::vector<int>* destroyed;
    int id;
};

TEST_F(VersionFinderTest, SetStopsAtTheFirstSuccessAndDeletesItsFindersLastFirst)
{
    std::vector<int> destroyed;
    int first = 0, second = 0, third = 0;
    {
        VersionFinderSet set;
        set.Add(std::make_unique<CountingFinder>(first, false, &destroyed, 1));
        set.Add(std::make_unique<CountingFinder>(second, true, &destroyed, 2));
        set.Add(std::make_unique<CountingFinder>(third, true, &destroyed, 3));
        // The second finder succeeds, so the third is never run.
        EXPECT_EQ(Run(set).version, "7.0");
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 1);
        EXPECT_EQ(third, 0);
    }
    // The finders are deleted in the reverse of the order they were added.
    EXPECT_EQ(destroyed, (std::vector<int>{3, 2, 1}));
}

} // namespace
