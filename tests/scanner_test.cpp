/*
 * Exercises Scanner, which turns a JSON definition file into sorted product descriptions and one
 * version finder set per product key, and the helpers that expand folder macros and placeholders.
 * The fixture captures the update_manager log and writes each definition into a temporary folder,
 * with "$DIR" swapped for that folder's path. Each test builds a Scanner for a platform name, then
 * checks the descriptions, the finders listed through FindersOf and how often given log lines
 * appear. The tests cover macro merging, per-platform rules and texts, skipped entries and rules,
 * duplicate keys, failed loads, and the rule that Scan only reads the disk.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include "basictools/CException.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "updatemanager/src/scanner/Macros.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;
namespace fs = std::filesystem;

namespace
{

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The next search starts past the inserted text, so a replacement that itself contains `from`
    // is not expanded again; callers here only replace "$DIR".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every file below a folder with its content and modification time.
std::map<std::string, std::string> Snapshot(const fs::path& folder)
{
    // Maps each path to its state: the write time, plus ":" and the bytes for a regular file. Two
    // snapshots differ when an entry is created, removed, touched or rewritten.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
    {
        std::ostringstream state;
        // The tick units depend on the file clock; the value is only compared for equality.
        state << entry.last_write_time().time_since_epoch().count();
        if (entry.is_regular_file())
            state << ':' << ReadFile(entry.path());
        files[entry.path().string()] = state.str();
    }
    return files;
}

class ScannerTest : public ::testing::Test
{
protected:
    // Capture starts before each test, so it includes the lines the Scanner constructor logs while
    // loading; TearDown ends it.
    void SetUp() override { log.Start("update_manager debug\n"); }
    void TearDown() override { log.Stop(); }

    // Writes a definition file; "$DIR" in the text stands for the test's folder.
    std::string Definition(const std::string& json, const std::string& name = "definition.json")
    {
        // Returns the written file's path, which the tests pass to Scanner or Load.
        return dir.Write(name, ReplaceAll(json, "$DIR", dir.Path().string()));
    }

    // Writes only a minimal Info.plist holding CFBundleVersion and returns the bundle folder. For
    // example, Bundle("Acme/Foo.app", "1.2.3") is what lets the file finder for Foo report 1.2.3.
    std::string Bundle(const std::string& name, const std::string& version)
    {
        dir.Write(name + "/Contents/Info.plist",
                  "<plist><dict><key>CFBundleVersion</key><string>" + version + "</string></dict></plist>");
        return dir / name;
    }

    // Linear search. Throwing on a missing key makes the test fail instead of reading past the
    // list. The reference points into the scanner and is valid only while it lives.
    static const ProductDescription& Find(const Scanner& scanner, const ProductKey& key)
    {
        for (const ProductDescription& d : scanner.Descriptions())
        {
            if (d.key == key)
                return d;
        }
        throw std::out_of_range("no description for " + key.sku + "/" + key.type);
    }

    // "file <path>", "json <path>" or "regkey" for each finder of the key.
    static std::vector<std::string> FinderList(const Scanner& scanner, const ProductKey& key)
    {
        std::vector<std::string> list;
        // Null means the key has no finder set, so the list stays empty.
        const VersionFinderSet* set = scanner.FindersOf(key);
        if (!set)
            return list;
        for (std::size_t i = 0; i < set->Size(); ++i)
        {
            const VersionFinder& finder = set->At(i);
            // Json is tested before file, so a finder that matches both casts is listed as json.
            // Finders of any other type are left out of the list.
            if (auto json = dynamic_cast<const JsonVersionFinder*>(&finder))
                list.push_back("json " + json->Path());
            else if (auto file = dynamic_cast<const FileVersionFinder*>(&finder))
                list.push_back("file " + file->Path());
            else if (dynamic_cast<const RegKeyVersionFinder*>(&finder))
                list.push_back("regkey");
        }
        return list;
    }

    TempDir dir;
    LogCapture log{"update_manager"};
};

// "app" appears twice among the macros, and the tests expect the second one to win. The mac
// uninstaller text "…uninstall-<sku>.sh;;…other.sh;" splits on ';' and drops the empty pieces,
// which gives two candidates. The integer product_id 12 becomes the sku "12", and entries without
// a type get "soft".
const char* const kFullDefinition = R"({
  "version": "2024.1",
  "self": {"sku": "updater", "type": "tool"},
  "macros": {
    "app": {"name": "Replaced below", "sku": "OLD"},
    "app": {"name": "Macro name", "get_resources": false,
            "properties": {"vendor_dir": "Velmora", "64bit_only": "true"},
            "rules": [{"file": "$DIR/<vendor_dir>/<name>.app"}],
            "uninstaller": {"mac": "$DIR/uninstall-<sku>.sh;;$DIR/other.sh;", "win": "C:\\u.exe"}}
  },
  "scanner": [
    {"product_id": 12, "macro": "app", "name": "Foo", "properties": {"vendor_dir": "Acme", "extra": "x"}},
    {"sku": "BAR", "name": "Bar", "macARM_patch_needed": "1", "get_resources": "maybe",
     "rules_mac": [{"json": "$DIR/bar.json"}],
     "rules_win": [{"file": "$DIR/Win.app"}],
     "rules": [{"file": "$DIR/Bar.app"}, {"regkey": ["HKLM\\Bar\\Version", "x"]}],
     "prefs_path": {"mac": "$DIR/prefs/<type>"}, "uninstaller_min_version": "1.0"},
    {"sku": "BAR", "type": "plugin", "name": "Bar plugin", "macro": "app", "rules": [{"json": "$DIR/plugin.json"}]}
  ]
})";

TEST_F(ScannerTest, ADefinitionFileBecomesDescriptionsAndFinders)
{
    // The constructor loads the file at once and keeps only the rules and texts for "mac".
    Scanner scanner(Definition(kFullDefinition), "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    EXPECT_EQ(scanner.DefinitionsVersion(), "2024.1");
    EXPECT_EQ(scanner.SelfKey(), ProductKey("updater", "tool"));

    const ProductKey foo("12", "soft"), bar("BAR", "soft"), plugin("BAR", "plugin");
    std::vector<ProductKey> keys;
    for (const ProductDescription& d : scanner.Descriptions())
        keys.push_back(d.key);
    // The order is not the file's order. It matches a sort by sku, then type: "12" < "BAR", and
    // "plugin" < "soft".
    EXPECT_EQ(keys, (std::vector<ProductKey>{foo, plugin, bar}));

    // The later of two macros of one name applies. The macro supplies what the entry lacks; properties are
    // merged member by member, and the placeholders of the macro's rule take the entry's name and merged
    // properties.
    const ProductDescription& fooDescription = Find(scanner, foo);
    EXPECT_EQ(fooDescription.name, "Foo");
    // Before any Scan, every description says not_installed.
    EXPECT_EQ(fooDescription.installedVersion, "not_installed");
    // The macro's get_resources false is copied into the entry, and an absent macARM_patch_needed
    // leaves the ARM check off.
    EXPECT_FALSE(fooDescription.checkOnServer);
    EXPECT_FALSE(fooDescription.checkArmBuild);
    // Three members: vendor_dir (Acme from the entry wins over the macro's Velmora), 64bit_only
    // from the macro, and extra from the entry.
    EXPECT_EQ(fooDescription.definition.size(), 3u);
    EXPECT_EQ(fooDescription.definition.get<std::string>("vendor_dir"), "Acme");
    EXPECT_EQ(fooDescription.definition.get<std::string>("64bit_only"), "true");
    EXPECT_EQ(fooDescription.definition.get<std::string>("extra"), "x");
    // <sku> becomes "12", and the empty pieces between ";;" and after the final ';' are dropped.
    EXPECT_EQ(fooDescription.uninstallerCandidates,
              (std::vector<std::string>{dir / "uninstall-12.sh", dir / "other.sh"}));
    // "$DIR/<vendor_dir>/<name>.app" expands with the merged vendor_dir Acme and the entry's name
    // Foo.
    EXPECT_EQ(FinderList(scanner, foo), (std::vector<std::string>{"file " + (dir / "Acme/Foo.app")}));

    // The platform's own rules come first; an unreadable boolean counts as absent.
    const ProductDescription& barDescription = Find(scanner, bar);
    // get_resources "maybe" cannot be read as a boolean, so the default applies. That default is
    // true, as the test without a definition shows. macARM_patch_needed "1" reads as true.
    EXPECT_TRUE(barDescription.checkOnServer);
    EXPECT_TRUE(barDescription.checkArmBuild);
    // For the "mac" member of prefs_path, <type> becomes "soft".
    EXPECT_EQ(barDescription.detectedPath, dir / "prefs/soft");
    EXPECT_EQ(barDescription.uninstallerMinVersion, "1.0");
    EXPECT_TRUE(barDescription.uninstallerCandidates.empty());
    // rules_mac contributes the json finder first, then come the generic rules in file order.
    EXPECT_EQ(FinderList(scanner, bar), (std::vector<std::string>{"json " + (dir / "bar.json"),
                                                                  "file " + (dir / "Bar.app"), "regkey"}));

    // An entry's own rule list replaces the macro's entirely.
    EXPECT_EQ(Find(scanner, plugin).name, "Bar plugin");
    // The plugin has no properties of its own, so the macro's vendor_dir stays.
    EXPECT_EQ(Find(scanner, plugin).definition.get<std::string>("vendor_dir"), "Velmora");
    EXPECT_EQ(FinderList(scanner, plugin), (std::vector<std::string>{"json " + (dir / "plugin.json")}));

    // Each product logs the size of its finder set once.
    EXPECT_EQ(log.Count("info", "1 scan rules to find (12,Foo)"), 1);
    EXPECT_EQ(log.Count("info", "3 scan rules to find (BAR,Bar)"), 1);
    EXPECT_EQ(log.Count("info", "1 scan rules to find (BAR,Bar plugin)"), 1);
    EXPECT_TRUE(log.Find("warning", "").empty());
    EXPECT_TRUE(log.Find("error", "").empty());
}

TEST_F(ScannerTest, ScanRunsTheProductsFindersAndOnlyReads)
{
    // Only Foo gets a bundle, at the path its macro rule expands to, so only Foo can be found.
    Bundle("Acme/Foo.app", "1.2.3");
    // other.sh exists but uninstall-12.sh does not, so the second candidate is the one selected.
    dir.Write("other.sh", "#!/bin/sh\n");
    // A json file that exists but has no version member yields "unknown" rather than
    // not_installed.
    dir.Write("plugin.json", R"({"name":"no version here"})");
    Scanner scanner(Definition(kFullDefinition), "mac");
    // Taken before scanning, so the comparison at the end shows that Scan wrote nothing under the
    // folder.
    const auto before = Snapshot(dir.Path());

    // Scan returns a copy and also updates the stored description, which is checked below.
    const ProductDescription foo = scanner.Scan(ProductKey("12", "soft"));
    EXPECT_EQ(foo.name, "Foo");
    EXPECT_EQ(foo.installedVersion, "1.2.3");
    EXPECT_TRUE(foo.uninstallerFound);
    EXPECT_EQ(foo.SelectedUninstaller(), dir / "other.sh");
    EXPECT_EQ(log.Count("info", "Searching for (12, soft)"), 1);
    EXPECT_EQ(log.Count("info", "Searching for 12, Found Foo/1.2.3"), 1);
    // The stored description keeps the version found.
    EXPECT_EQ(Find(scanner, ProductKey("12", "soft")).installedVersion, "1.2.3");

    // bar.json and Bar.app are absent, and the regkey rule finds nothing here, so the product is
    // not installed.
    EXPECT_EQ(scanner.Scan(ProductKey("BAR", "soft")).installedVersion, "not_installed");
    EXPECT_EQ(scanner.Scan(ProductKey("BAR", "plugin")).installedVersion, "unknown");

    // A key the definition lacks still scans: the result has an empty name and says not_installed.
    const ProductDescription absent = scanner.Scan(ProductKey("12", "plugin"));
    EXPECT_FALSE(scanner.HasFinders(ProductKey("12", "plugin")));
    EXPECT_EQ(absent.name, "");
    EXPECT_EQ(absent.installedVersion, "not_installed");

    EXPECT_EQ(Snapshot(dir.Path()), before);

    // A later scan sees what changed on disk.
    dir.Write("bar.json", R"({"version":"4.0"})");
    // Scan rereads the disk each time; no earlier result is cached.
    EXPECT_EQ(scanner.Scan(ProductKey("BAR", "soft")).installedVersion, "4.0");
}

TEST_F(ScannerTest, OtherPlatformsPickTheirOwnRulesAndOptionTexts)
{
    const std::string path = Definition(kFullDefinition);

    // The "win" uninstaller text replaces the mac one, and rules_win is used in place of
    // rules_mac.
    Scanner win(path, "win");
    EXPECT_EQ(Find(win, ProductKey("12", "soft")).uninstallerCandidates,
              (std::vector<std::string>{"C:\\u.exe"}));
    EXPECT_EQ(FinderList(win, ProductKey("BAR", "soft")),
              (std::vector<std::string>{"file " + (dir / "Win.app"), "file " + (dir / "Bar.app"), "regkey"}));

    // An option text given as an object without a member for the platform is empty.
    Scanner unlisted(path, "linux");
    EXPECT_TRUE(Find(unlisted, ProductKey("12", "soft")).uninstallerCandidates.empty());
    EXPECT_EQ(Find(unlisted, ProductKey("BAR", "soft")).detectedPath, "");
    EXPECT_EQ(FinderList(unlisted, ProductKey("BAR", "soft")),
              (std::vector<std::string>{"file " + (dir / "Bar.app"), "regkey"}));
}

TEST_F(ScannerTest, BadEntriesAreSkippedWithAWarning)
{
    // Both, Neither and Mixed fail the identity check; Mixed gets its sku from the macro and
    // product_id from the entry. {"sku":"B"} lacks a name. "1x" and 12.5 are not integers. The
    // plain string fails the identity check with an empty name. FromMacro gets product_id 77 from
    // its macro. An empty macro name counts as no macro.
    Scanner scanner(Definition(R"({
      "macros": {"withSku": {"sku": "MS"}, "withId": {"product_id": 77}},
      "scanner": [
        {"sku": "A", "product_id": 1, "name": "Both"},
        {"name": "Neither"},
        {"macro": "withSku", "product_id": 5, "name": "Mixed"},
        {"sku": "B"},
        {"product_id": "1x", "name": "BadId"},
        {"product_id": 12.5, "name": "Fraction"},
        "not an object",
        {"macro": "withId", "name": "FromMacro"},
        {"macro": "", "sku": "OK", "name": "Ok"}
      ]})"),
                    "mac");
    EXPECT_TRUE(scanner.IsLoaded());
    const std::string identity = "': product requires product_id (int) OR sku (string).";
    EXPECT_EQ(log.Count("warning", "Bad scanner definition for product 'Both" + identity), 1);
    EXPECT_EQ(log.Count("warning", "Bad scanner definition for product 'Neither" + identity), 1);
    EXPECT_EQ(log.Count("warning", "Bad scanner definition for product 'Mixed" + identity), 1);
    EXPECT_EQ(log.Count("warning", "Bad scanner definition for product '': No such node (name)"), 1);
    EXPECT_EQ(log.Count("warning",
                        "Bad scanner definition for product 'BadId': product_id is not an integer: '1x'"),
              1);
    EXPECT_EQ(log.Find("warning", "Bad scanner definition for product 'Fraction'").size(), 1u);
    // This matches the warning for the plain string entry, which has no name to print.
    EXPECT_EQ(log.Count("warning", "Bad scanner definition for product '" + identity), 1);

    std::vector<ProductKey> keys;
    for (const ProductDescription& d : scanner.Descriptions())
        keys.push_back(d.key);
    // Only the two valid entries survive, in sorted order.
    EXPECT_EQ(keys, (std::vector<ProductKey>{ProductKey("77", "soft"), ProductKey("OK", "soft")}));
    EXPECT_TRUE(scanner.HasFinders(ProductKey("OK", "soft")));
    EXPECT_FALSE(scanner.HasFinders(ProductKey("B", "soft")));
}

TEST_F(ScannerTest, AnUnknownMacroEndsTheLoadWithAnException)
{
    const std::string path = Definition(R"({"scanner": [
        {"sku": "A", "name": "A"},
        {"macro": "nope", "sku": "B", "name": "B"},
        {"sku": "C", "name": "C"}]})");
    // An empty path loads nothing, so Load can be called next and its exception caught.
    Scanner scanner("", "mac");
    try
    {
        scanner.Load(path);
        FAIL() << "no exception";
    }
    catch (const Velmora::CException& e)
    {
        // rfind with position 0 tests for a prefix; text after "nope(" is not checked.
        EXPECT_EQ(std::string(e.what()).rfind("Scanner definition file: Unknown macro nope(", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(log.Count("error", "Scanner definition file: Unknown macro nope"), 1);
    // What was read before the bad entry is not kept half-loaded.
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_TRUE(scanner.Descriptions().empty());
    EXPECT_FALSE(scanner.HasFinders(ProductKey("A", "soft")));

    // The loading constructor lets the same exception through.
    EXPECT_THROW(Scanner(path, "mac"), Velmora::CException);
}

TEST_F(ScannerTest, RulesOfUnknownKindsAndBadRegistryRulesAreSkipped)
{
    // Expected outcomes: A.app is kept. "registry" and {} are unknown kinds. ["one"], four
    // strings, a plain string and an array holding an object each lack a usable string list. The
    // UTF-8 array and the three-string array are kept. The last rule yields only its json finder.
    Scanner scanner(Definition(R"({"scanner": [{"sku": "R", "name": "Rules", "rules": [
        {"file": "$DIR/A.app"},
        {"registry": "x"},
        {"regkey": ["one"]},
        {"regkey": ["a", "b", "c", "d"]},
        {"regkey": "HKLM\\Key"},
        {"regkey": ["HKLM\\S\u00f3ftware\\Ver", "\u00fc"]},
        {"regkey": ["a", {"b": "c"}, "d"]},
        {"regkey": ["HKLM/Key/Value", "b", "c"]},
        {},
        {"json": "$DIR/a.json", "file": "$DIR/ignored.app"}
      ]}]})"),
                    "mac");
    const ProductKey key("R", "soft");
    EXPECT_EQ(FinderList(scanner, key), (std::vector<std::string>{"file " + (dir / "A.app"), "regkey",
                                                                  "regkey", "json " + (dir / "a.json")}));
    // Four finders: file, two regkeys and json.
    EXPECT_EQ(log.Count("info", "4 scan rules to find (R,Rules)"), 1);
    EXPECT_EQ(log.Count("warning", "Could not add Unknown Rule 'registry'"), 1);
    EXPECT_EQ(log.Count("warning", "Could not add Unknown Rule ''"), 1);
    // One warning each for ["one"], the four-string array, the plain string and the array with an
    // object.
    EXPECT_EQ(log.Count("warning", "Missing a string in RegkeyVersionFinder definition in json 'regkey'"), 4);

    // At(1) is the UTF-8 rule. Its first string splits at the last backslash into key path and
    // value name, and each part is widened to a wide string.
    const auto& utf8 = dynamic_cast<const RegKeyVersionFinder&>(scanner.FindersOf(key)->At(1));
    EXPECT_EQ(utf8.KeyPath(), L"HKLM\\S\u00f3ftware");
    EXPECT_EQ(utf8.ValueName(), L"Ver");
    EXPECT_EQ(utf8.Second(), L"\u00fc");
    const auto& three = dynamic_cast<const RegKeyVersionFinder&>(scanner.FindersOf(key)->At(2));
    // With slashes, the split happens at the last '/' instead. The third string is kept as Third.
    EXPECT_EQ(three.KeyPath(), L"HKLM/Key");
    EXPECT_EQ(three.Third(), L"c");
}

TEST_F(ScannerTest, DuplicateProductsAreLoggedAndKept)
{
    Scanner scanner(Definition(R"({"scanner": [
        {"sku": "D", "name": "First", "rules": [{"json": "$DIR/first.json"}]},
        {"sku": "D", "type": "other", "name": "Other type"},
        {"sku": "D", "name": "Second", "rules": [{"json": "$DIR/second.json"}]}]})"),
                    "mac");
    // The second "D"/soft entry logs one error and is still kept.
    EXPECT_EQ(log.Count("error", "Duplicate product in scanner file! sku: D type: soft"), 1);
    ASSERT_EQ(scanner.Descriptions().size(), 3u);
    EXPECT_EQ(scanner.Descriptions()[0].key, ProductKey("D", "other"));
    EXPECT_EQ(scanner.Descriptions()[1].name, "First");
    EXPECT_EQ(scanner.Descriptions()[2].name, "Second");
    // Both entries add to the one finder set of their key.
    EXPECT_EQ(log.Count("info", "2 scan rules to find (D,Second)"), 1);
    EXPECT_EQ(FinderList(scanner, ProductKey("D", "soft")),
              (std::vector<std::string>{"json " + (dir / "first.json"), "json " + (dir / "second.json")}));
}

TEST_F(ScannerTest, FilesThatCannotBeLoaded)
{
    Scanner scanner("", "mac");
    const std::string absent = dir / "absent.json";
    // A missing file returns false with a warning and does not throw.
    EXPECT_FALSE(scanner.Load(absent));
    EXPECT_EQ(log.Count("warning", "Could not find scanner definition file: " + absent), 1);

    const std::string broken = Definition(R"({"scanner": [)", "broken.json");
    EXPECT_FALSE(scanner.Load(broken));
    // The parse error names the file and the line "(1)" where the text breaks off.
    EXPECT_EQ(
        log.Find("error", " Caught exception while parsing json file " + broken + ": " + broken + "(1): ")
            .size(),
        1u);

    // 100000 nested brackets are rejected at a 512-level limit and reported as a parse error.
    const std::string deep = Definition(std::string(100000, '[') + std::string(100000, ']'), "deep.json");
    EXPECT_FALSE(scanner.Load(deep));
    EXPECT_EQ(log.Count("error", " Caught exception while parsing json file " + deep + ": " + deep +
                                     ": nesting deeper than 512 levels"),
              1);

    // Without a "scanner" member the file loads with no product.
    ASSERT_TRUE(
        scanner.Load(Definition(R"({"version": "3", "scanner": [{"sku": "A", "name": "A"}]})", "a.json")));
    EXPECT_TRUE(scanner.HasFinders(ProductKey("A", "soft")));
    // The load still succeeds and takes the new version, but it drops the earlier file's products;
    // a load replaces what was loaded before.
    EXPECT_TRUE(scanner.Load(Definition(R"({"version": "4", "products": []})", "none.json")));
    EXPECT_EQ(
        log.Count("error", "'scanner' node not found in scanner definition file: No such node (scanner)"), 1);
    EXPECT_TRUE(scanner.IsLoaded());
    EXPECT_EQ(scanner.DefinitionsVersion(), "4");
    EXPECT_TRUE(scanner.Descriptions().empty());
    EXPECT_FALSE(scanner.HasFinders(ProductKey("A", "soft")));
}

TEST_F(ScannerTest, ABadSelfEntryCostsOnlyALogLine)
{
    Scanner scanner(
        Definition(R"({"self": {"name": "no identity"}, "scanner": [{"product_id": 3, "name": "P"}]})"),
        "mac");
    EXPECT_TRUE(scanner.IsLoaded());
    // A self entry without an identity leaves the default key, and the products still load.
    EXPECT_EQ(scanner.SelfKey(), ProductKey());
    EXPECT_EQ(log.Count("warning", "Bad 'self' entry in scanner definition file: product requires product_id "
                                   "(int) OR sku (string)."),
              1);
    EXPECT_TRUE(scanner.HasFinders(ProductKey("3", "soft")));
}

TEST(ScannerMacros, FolderMacrosExpandToTheWellKnownFolders)
{
    // Sets HOME for this scope, so <user> expands to a known folder.
    ScopedEnvironment home("HOME", "/home/tester");
    // Here <data> gives "/Library/" and <user> gives HOME plus "/". On the platform these
    // expectations are written for, <pf86> and <pf64> give "". Unknown or unclosed tokens stay as
    // written. After a '<' that starts no macro, the scan resumes at the next '<': "<<data>x"
    // gives "</Library/x".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<data>Foo", "/Library/Foo"},
        {"<user>Library/x", "/home/tester/Library/x"},
        {"<pf86>App<pf64>", "App"},
        {"<other>x", "<other>x"},
        {"<<data>x", "</Library/x"},
        {"<data><data>", "/Library//Library/"},
        {"a<b<data>", "a<b/Library/"},
        {"<data> and <unclosed", "/Library/ and <unclosed"},
        {"<unclosed <data>", "<unclosed /Library/"},
        {"no macro", "no macro"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ExpandFolderMacros(text), expected) << text;
}

TEST(ScannerMacros, PlaceholdersTakeTheDescriptionsValues)
{
    ProductDescription description(ProductKey("12", "soft"), "Foo <sku>", "not_installed", "");
    description.definition.put("vendor_dir", "Acme");
    description.definition.add("dup", "1");
    description.definition.add("dup", "2");
    description.definition.put("nested.inner", "b");
    description.definition.push_back({"dotted.name", boost::property_tree::ptree("dot")});
    // <name> is inserted verbatim, so its own "<sku>" is not expanded. <sku> and <product_id> both
    // give the key's sku "12". A property is matched as a literal top-level child name, so
    // "dotted.name" works. The duplicated "dup" and the missing key stay as written. "<nested>"
    // gives the node's empty own value. "<a<sku>" stays whole, unlike the folder macros, and
    // <data> is not a placeholder here.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<name>/<sku>/<product_id>/<type>", "Foo <sku>/12/12/soft"},
        {"<vendor_dir>/x", "Acme/x"},
        {"<sku><vendor_dir>", "12Acme"},
        {"<dup>", "<dup>"},
        {"<missing>/<sku>", "<missing>/12"},
        {"<a<sku>", "<a<sku>"},
        {"<sku", "<sku"},
        {"<nested>", ""},
        {"<dotted.name>", "dot"},
        {"<data>", "<data>"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ExpandPlaceholders(text, description), expected) << text;
}

TEST(ScannerWithoutDefinition, HoldsNothingAndScansAsNotInstalled)
{
    Scanner scanner("", "mac");
    EXPECT_FALSE(scanner.IsLoaded());
    // The platform is kept even though no definition loaded.
    EXPECT_EQ(scanner.Platform(), "mac");
    EXPECT_EQ(scanner.DefinitionsVersion(), "");
    EXPECT_EQ(scanner.SelfKey(), ProductKey());

    const ProductKey key("SKU-1", "soft");
    EXPECT_FALSE(scanner.HasFinders(key));
    const ProductDescription d = scanner.Scan(key);
    EXPECT_EQ(d.key, key);
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.installedVersion, "not_installed");
    EXPECT_EQ(d.installDir, "");
    // Without a definition, the server check defaults to on.
    EXPECT_TRUE(d.checkOnServer);
    EXPECT_TRUE(d.uninstallerCandidates.empty());
}

TEST(ScannerWithoutDefinition, MissingDefinitionFileLoadsNothing)
{
    TempDir dir;
    // A missing file makes the constructor log and return; it does not throw.
    Scanner scanner(dir / "absent.json", "mac");
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_FALSE(scanner.HasFinders(ProductKey("1", "soft")));
    EXPECT_EQ(scanner.Scan(ProductKey("1", "soft")).installedVersion, "not_installed");
}

} // namespace
