// labels: network
#include "updatemanager/src/ResourcesClient.h"

#include "platform/SystemInfo.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/ResourceServer.h"
#include "support/TempDir.h"
#include "updater/AffinityHeader.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/URI.h>
#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

using namespace Velmora::UpdateManager;
using boost::property_tree::ptree;
namespace fs = std::filesystem;

namespace
{

// The exact style block each release notes file begins with; the notes follow it after two
// newlines.
const std::string kStyle =
    "<style type=\"text/css\"> \nh1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } "
    "\nli{font-size:18px;} "
    "\nh3{font-size:20px;}\nhtml{background-color:#f7f7f7;}\np{font-size:18px;}\n</style>";

// read_json throws on malformed text, so a typo in a test's JSON fails that test at once.
ptree Json(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// A description that every record named "X1" accepts.
std::string Minimal(const std::string& sku = "X1", const std::string& version = "3.2.1")
{
    return R"({"product_sku":")" + sku + R"(","name":"Product )" + sku + R"(","permalink":"http://h/files/)" +
           sku + R"(.dmg","version":")" + version + R"(","resources_site_link":"http://site/)" + sku +
           R"("})";
}

std::string Reply(const std::vector<std::string>& descriptions)
{
    // Joins the descriptions with commas inside {"resources":[...]}; an empty list gives
    // {"resources":[]}. Each description must already be the text of a JSON object.
    std::string text = R"({"resources":[)";
    for (std::size_t i = 0; i < descriptions.size(); ++i)
        text += (i ? "," : "") + descriptions[i];
    return text + "]}";
}

class ResourcesClientTest : public ::testing::Test
{
protected:
    // Captures the update_manager and description categories at debug level and web at warning, so
    // the log counts below can see those lines.
    void SetUp() override { log.Start("update_manager debug\ndescription debug\nweb warning\n"); }
    void TearDown() override
    {
        log.Stop();
        // Clears the translation override so a case set in one test does not reach later ones.
        Velmora::Platform::SetProcTranslatedForTesting(std::nullopt);
    }

    ProductRecord& Add(const std::string& sku, const std::string& type = "soft", const std::string& name = "")
    {
        // Looks up or creates the record for (sku, type) and sets its key, name and an installed
        // version of "0.0"; a second call for the same pair resets those fields on the same
        // record.
        ProductRecord& record = products[ProductKey(sku, type)];
        record.key = ProductKey(sku, type);
        record.name = name;
        record.installedVersion = "0.0";
        return record;
    }

    void Run(const TypeToSkus& typeToSkus, const std::string& platform = "mac")
    {
        // Every run shares the fixture's headers and products, so records filled by one run are
        // seen by the next.
        GetResourceServerInfo(server.BaseUrl(), headers, products, typeToSkus, platform);
    }

    std::vector<std::string> Targets() const
    {
        std::vector<std::string> targets;
        // Targets in the order the server received them, gathered over every run of the test so
        // far.
        for (const auto& request : server.Requests())
            targets.push_back(request.target);
        return targets;
    }

    TempDir dir;
    LogCapture log;
    ResourceServer server;
    ResourceRequestHeaders headers;
    ProductMap products;
};

// ---------------------------------------------------------------------------------------------
// Request URLs

TEST(BuildResourcesUrl, JoinsTheWordsExactly)
{
    struct Case
    {
        std::string base, type;
        std::vector<std::string> skus;
        std::string platform, expected;
    };
    const Case cases[] = {
        {"http://h", "soft", {"X1"}, "mac", "http://h/api/resources/soft/X1/mac/latest"},
        {"http://h", "soft", {"X1", "X2"}, "mac", "http://h/api/resources/soft/X1;X2/mac/latest"},
        {"http://h", "soft", {"X1"}, "", "http://h/api/resources/soft/X1/latest"},
        {"http://h", "soft", {}, "mac", "http://h/api/resources/soft//mac/latest"},
        // The base is used as it stands: no "/" removed or added, no scheme put in front.
        {"http://h/", "soft", {"X1"}, "macARM", "http://h//api/resources/soft/X1/macARM/latest"},
        {"res.example", "plug", {"A", "B", "C"}, "mac", "res.example/api/resources/plug/A;B;C/mac/latest"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildResourcesUrl(c.base, c.type, c.skus, c.platform, kLatestWord), c.expected)
            << c.expected;
}

TEST_F(ResourcesClientTest, SendsOneRequestPerTypeInTypeOrderWithTheHeaders)
{
    Add("X1");
    Add("X2");
    Add("P1", "plug");
    // WriteDescription sets the reply served for one type, joined SKU list and platform, matching
    // the path of one request.
    server.WriteDescription("soft", "X1;X2", "mac", Reply({Minimal("X1"), Minimal("X2")}));
    server.WriteDescription("plug", "P1", "mac", Reply({Minimal("P1")}));
    // The header is set once in the shared map and must appear on every request.
    headers[Velmora::GetAffinityHeaderName()] = "beta";

    // The types are listed soft first, yet the requests go out with plug first, sorted by type
    // name.
    Run({{"soft", {"X1", "X2"}}, {"plug", {"P1"}}});

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Type order: "plug" before "soft". ";" goes out percent-encoded, as the transfer encodes it.
    EXPECT_EQ(requests[0].target, "/api/resources/plug/P1/mac/latest?architecture=intel");
    EXPECT_EQ(requests[1].target, "/api/resources/soft/X1%3BX2/mac/latest?architecture=intel");
    for (const auto& request : requests)
    {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.Header(Velmora::GetAffinityHeaderName()), "beta");
    }
    // One reply for the joined request fills each SKU's record from its own description.
    EXPECT_EQ(products[ProductKey("X1", "soft")].latestVersion, "3.2.1");
    EXPECT_EQ(products[ProductKey("X2", "soft")].latestVersion, "3.2.1");
    EXPECT_EQ(products[ProductKey("P1", "plug")].latestVersion, "3.2.1");
}

TEST_F(ResourcesClientTest, EmptyPlatformLeavesItsSegmentOut)
{
    Add("X1");
    server.WriteDescription("soft", "X1", "", Reply({Minimal("X1")}));

    // With platform "" the request path has no platform segment, and the server answers it under
    // the empty platform.
    Run({{"soft", {"X1"}}}, "");

    EXPECT_EQ(Targets(), std::vector<std::string>{"/api/resources/soft/X1/latest?architecture=intel"});
    EXPECT_EQ(products[ProductKey("X1", "soft")].permalink, "http://h/files/X1.dmg");
}

TEST_F(ResourcesClientTest, ArchitectureFollowsTheTranslatedQuery)
{
    using Velmora::Platform::ProcTranslated;
    struct Case
    {
        ProcTranslated answer;
        const char* architecture;
    };
    // ARM is asked for when the query succeeds with 1 or fails with EPERM; a success with 0 or a
    // failure with ENOENT gives intel. The platform word "macARM" stays in the path either way.
    const Case cases[] = {
        {{true, 1, 0}, "ARM"},         // translated
        {{true, 0, 0}, "intel"},       // native
        {{false, 0, EPERM}, "ARM"},    // cannot tell: ask for ARM builds
        {{false, 0, ENOENT}, "intel"}, // no such setting: an Intel machine
    };
    Add("X1");
    for (const auto& c : cases)
    {
        // The override replaces the real query for every following run until TearDown clears it.
        Velmora::Platform::SetProcTranslatedForTesting(c.answer);
        Run({{"soft", {"X1"}}}, "macARM");
    }
    auto targets = Targets();
    // Each run sends one request, so the n-th target belongs to the n-th case.
    ASSERT_EQ(targets.size(), std::size(cases));
    for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(targets[i],
                  std::string("/api/resources/soft/X1/macARM/latest?architecture=") + cases[i].architecture);
}

TEST(SystemInfo, LinuxHasNoTranslatedSetting)
{
    // On Linux the query fails with ENOENT, and that failure counts as not translated, so the
    // architecture query is intel.
    auto answer = Velmora::Platform::QueryProcTranslated();
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, ENOENT);
    EXPECT_FALSE(RunsTranslated());
    EXPECT_EQ(ArchitectureQuery(), "?architecture=intel");
}

// ---------------------------------------------------------------------------------------------
// Failed requests

TEST_F(ResourcesClientTest, RefusedConnectionEndsTheRun)
{
    Add("X1");
    Add("P1", "plug");
    // RefusedPort gives a local port where nothing accepts connections.
    std::string host = "http://127.0.0.1:" + std::to_string(ResourceServer::RefusedPort());

    // plug sorts before soft, so the request for P1 is the one that fails; the run stops there and
    // soft is never requested.
    GetResourceServerInfo(host, headers, products, {{"plug", {"P1"}}, {"soft", {"X1"}}}, "mac");

    EXPECT_EQ(log.Count("update_manager", "error", " Could not connect to resources server."), 1);
    // The second type was never asked for.
    int attempts = 0;
    for (const auto& line : log.Lines())
        attempts += line.find("Error connecting to ") != std::string::npos;
    // "Error connecting to " is searched in every captured line, whatever its category; exactly
    // one attempt was logged.
    EXPECT_EQ(attempts, 1);
    // The single update_manager line is the connection error; no error per product follows it.
    EXPECT_EQ(log.CountCategory("update_manager"), 1);
}

TEST_F(ResourcesClientTest, BadReplySkipsOnlyItsType)
{
    Add("A1", "alpha");
    Add("A2", "alpha");
    Add("B1", "beta");
    Add("X1");
    // The trailing comma makes this reply invalid JSON.
    server.WriteDescription("alpha", "A1;A2", "mac", R"({"resources":[{"product_sku":"A1",]})");
    // "beta" has no reply at all: a 404.
    server.WriteDescription("soft", "X1", "mac", Reply({Minimal("X1")}));

    Run({{"alpha", {"A1", "A2"}}, {"beta", {"B1"}}, {"soft", {"X1"}}});

    // All three types are requested: a broken or missing reply skips only its own type, while a
    // refused connection ends the whole run.
    EXPECT_EQ(Targets().size(), 3u);
    // The message names the joined SKUs of the failed request and is the same for invalid JSON as
    // for a 404.
    EXPECT_EQ(
        log.Count("update_manager", "error",
                  " Could not get product information for A1;A2: invalid response (no response or invalid "
                  "json format"),
        1);
    EXPECT_EQ(
        log.Count("update_manager", "error",
                  " Could not get product information for B1: invalid response (no response or invalid json "
                  "format"),
        1);
    EXPECT_EQ(products[ProductKey("X1", "soft")].latestVersion, "3.2.1");
    // A1 keeps its empty version because its type's reply was never applied.
    EXPECT_TRUE(products[ProductKey("A1", "alpha")].latestVersion.empty());
}

// ---------------------------------------------------------------------------------------------
// Matching replies to records

TEST_F(ResourcesClientTest, MatchesProductIdBeforeSkuAndLogsUnknownProducts)
{
    Add("S1");
    Add("P1");
    Add("X1");
    // byId carries sku S1 and product_id P1; it is applied to record P1, which keeps S1 as its
    // catalogSku, and record S1 is left alone, so product_id is matched before product_sku.
    std::string byId = R"({"product_sku":"S1","product_id":"P1","name":"n","permalink":"http://h/p1.dmg",)"
                       R"("version":"5.0","resources_site_link":"http://site"})";
    // Neither identifier matches a record, so both are named in the error.
    std::string unknown = R"({"product_sku":"ZZ","product_id":"YY"})";
    std::string anonymous = R"({"name":"nobody"})";
    server.WriteDescription("soft", "S1;P1;X1", "mac", Reply({byId, unknown, anonymous, Minimal("X1")}));

    Run({{"soft", {"S1", "P1", "X1"}}});

    EXPECT_EQ(products[ProductKey("P1", "soft")].latestVersion, "5.0");
    EXPECT_EQ(products[ProductKey("P1", "soft")].catalogSku, "S1");
    EXPECT_TRUE(products[ProductKey("S1", "soft")].latestVersion.empty());
    EXPECT_EQ(products[ProductKey("X1", "soft")].latestVersion, "3.2.1");
    EXPECT_EQ(
        log.Count("update_manager", "error",
                  "Server gave an unknown sku/product_id: \n[LOG] ## sku = ZZ\n[LOG] ## product_id = YY"),
        1);
    // The child without identifiers is skipped silently.
    EXPECT_EQ(log.CountCategory("update_manager"), 1);
}

TEST_F(ResourcesClientTest, ReplyWithoutResourcesChangesNothing)
{
    ProductRecord& record = Add("X1");
    // The descriptions sit under "other" instead of "resources", so no record is touched and
    // neither category logs anything.
    server.WriteDescription("soft", "X1", "mac", R"({"other":[)" + Minimal("X1") + "]}");

    Run({{"soft", {"X1"}}});

    EXPECT_TRUE(record.latestVersion.empty());
    EXPECT_TRUE(record.permalink.empty());
    EXPECT_EQ(log.CountCategory("update_manager"), 0);
    EXPECT_EQ(log.CountCategory("description"), 0);
}

TEST_F(ResourcesClientTest, InvalidDescriptionIsReportedAndTheNextOneApplied)
{
    Add("X1");
    Add("X2");
    std::string noVersion =
        R"({"product_sku":"X1","name":"n","permalink":"http://h/x.dmg","resources_site_link":"s"})";
    // The first description lacks its version: the description category logs the parse error,
    // update_manager logs a warning naming X1, and X2 is still applied.
    server.WriteDescription("soft", "X1;X2", "mac", Reply({noVersion, Minimal("X2")}));

    Run({{"soft", {"X1", "X2"}}});

    EXPECT_EQ(log.Count("description", "error", "AddResourceServerInfoParse error: No such node (version)"),
              1);
    EXPECT_EQ(log.Count("update_manager", "warning",
                        " Could not get product information for X1: invalid description data"),
              1);
    EXPECT_EQ(products[ProductKey("X2", "soft")].latestVersion, "3.2.1");
}

// ---------------------------------------------------------------------------------------------
// Reading one description

class AddResourceServerInfoTest : public ResourcesClientTest
{
protected:
    // Member initializers run in the constructor, after the base members exist and before SetUp,
    // so the products map is ready; record refers to the X1 "soft" entry made there.
    ProductRecord& record = Add("X1");
};

TEST_F(AddResourceServerInfoTest, FillsEveryField)
{
    // Of the seven components only c1 and c7 are kept: c2 is of kind "qlv", c3 to c6 each have one
    // empty field, and c7's "QLV" passes because the kind is compared case-sensitively.
    ptree description = Json(R"({
        "product_sku": "X1", "product_id": "ID1", "name": "Server name",
        "permalink": "https://cdn/files/x-12.4.dmg", "version": "12.4.0.77",
        "links": {"product_page": {"href": "https://p"}, "faq_page": {"href": "https://f"},
                  "buy": {"href": "https://b"}, "product_resources": {"href": "https://r"}},
        "resources_site_link": "https://unused",
        "platform_min_version": "10.13", "platform_max_version": "14.0", "platform_display_version": "macOS 10.13+",
        "size": "123456789012", "checksum": "0123456789abcdef0123456789abcdef",
        "components": [
            {"checksum": "c1", "kind": "content", "hash": "h1", "size": "10", "permalink": "https://cdn/c1.zip"},
            {"checksum": "c2", "kind": "qlv", "hash": "h2", "size": "20", "permalink": "https://cdn/c2.zip"},
            {"checksum": "c3", "kind": "help", "hash": "", "size": "30", "permalink": "https://cdn/c3.zip"},
            {"checksum": "", "kind": "help", "hash": "h4", "size": "40", "permalink": "https://cdn/c4.zip"},
            {"checksum": "c5", "kind": "", "hash": "h5", "size": "50", "permalink": "https://cdn/c5.zip"},
            {"checksum": "c6", "kind": "help", "hash": "h6", "size": "60", "permalink": ""},
            {"checksum": "c7", "kind": "QLV", "hash": "h7", "size": "70", "permalink": "https://cdn/c7.zip"}
        ]})");

    ASSERT_TRUE(AddResourceServerInfo(record, description, ""));

    EXPECT_EQ(record.name, "Server name");
    EXPECT_EQ(record.latestVersion, "12.4.0.77");
    EXPECT_EQ(record.permalink, "https://cdn/files/x-12.4.dmg");
    EXPECT_EQ(record.productPageUrl, "https://p");
    EXPECT_EQ(record.faqPageUrl, "https://f");
    EXPECT_EQ(record.buyPageUrl, "https://b");
    EXPECT_EQ(record.productResourcesUrl, "https://r");
    // With no release_notes_html the notes address stays empty.
    EXPECT_EQ(record.releaseNotesUrl, "");
    EXPECT_EQ(record.platformMinVersion, "10.13");
    EXPECT_EQ(record.platformMaxVersion, "14.0");
    EXPECT_EQ(record.platformDisplayVersion, "macOS 10.13+");
    // record.definition is empty here, so neither 64-bit key is set.
    EXPECT_FALSE(record.is64BitOnly);
    // The size is beyond 32 bits, so it must be read as a full 64-bit number.
    EXPECT_EQ(record.installerSize, 123456789012u);
    EXPECT_EQ(record.installerChecksum, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(record.catalogSku, "X1");
    EXPECT_EQ(record.majorVersion, 12);
    // Only complete components of a kind other than "qlv" (compared exactly) are kept, in order.
    ASSERT_EQ(record.components.size(), 2u);
    EXPECT_EQ(record.components[0].permalink, "https://cdn/c1.zip");
    EXPECT_EQ(record.components[0].checksum, "c1");
    EXPECT_EQ(record.components[0].hash, "h1");
    EXPECT_EQ(record.components[0].kind, "content");
    EXPECT_EQ(record.components[0].size, 10u);
    EXPECT_EQ(record.components[1].kind, "QLV");
    EXPECT_EQ(log.CountCategory("description"), 0);
}

TEST_F(AddResourceServerInfoTest, KeepsTheRecordsNameAndFallsBackToTheSiteLink)
{
    // A record that already has a name keeps it; the server's name is used only for an empty one,
    // as in FillsEveryField.
    record.name = "Local name";
    ptree description = Json(R"({"product_sku":"X1","permalink":"http://h/x.dmg","version":"7",
        "links":{"product_page":{"href":""}},"resources_site_link":"http://site"})");

    ASSERT_TRUE(AddResourceServerInfo(record, description, ""));
    EXPECT_EQ(record.name, "Local name");
    // An empty product_page href falls back to resources_site_link.
    EXPECT_EQ(record.productPageUrl, "http://site");
    // A version without a dot, "7", gives 7 as its major version.
    EXPECT_EQ(record.majorVersion, 7);
    EXPECT_EQ(record.installerSize, 0u);
    EXPECT_EQ(record.installerChecksum, "");
}

TEST_F(AddResourceServerInfoTest, RefusesDescriptionsOfAnotherProduct)
{
    // The SKU mismatch returns false before anything is written, and the caller is left to report
    // it.
    EXPECT_FALSE(AddResourceServerInfo(record, Json(Minimal("X2")), ""));
    EXPECT_TRUE(record.latestVersion.empty());
    // Not a parse error: nothing logged here (the caller reports it).
    EXPECT_EQ(log.CountCategory("description"), 0);
}

TEST_F(AddResourceServerInfoTest, RequiredKeys)
{
    // Each key is erased in turn from a freshly parsed description, and log.Clear makes each count
    // belong to one key.
    for (const char* key : {"product_sku", "name", "permalink", "version", "resources_site_link"})
    {
        ptree description = Json(Minimal("X1"));
        description.erase(key);
        log.Clear();
        EXPECT_FALSE(AddResourceServerInfo(record, description, "")) << key;
        EXPECT_EQ(log.Count("description", "error",
                            std::string("AddResourceServerInfoParse error: No such node (") + key + ")"),
                  1)
            << key;
    }
    // Every attempt failed, so no version was written across the whole loop.
    EXPECT_TRUE(record.latestVersion.empty());
}

TEST_F(AddResourceServerInfoTest, UnusableValuesAreParseErrors)
{
    struct Case
    {
        std::string json;
        std::string message;
    };
    const std::string head = R"({"product_sku":"X1","name":"n","resources_site_link":"s",)";
    // Builds a top-level permalink and version plus one component with checksum, kind and hash,
    // followed by the given size and permalink fields. A missing component field fails the whole
    // description, whereas an empty one, as in FillsEveryField, only drops that component.
    auto component = [](const std::string& fields)
    {
        return R"("permalink":"http://h/x.dmg","version":"3.0","components":[{"checksum":"c","kind":"k",)"
               R"("hash":"h",)" +
               fields + "}]}";
    };
    auto kindComponent = [](const std::string& kind)
    {
        return R"("permalink":"http://h/x.dmg","version":"3.0","components":[{"checksum":"c","kind":")" +
               kind + R"(","hash":"h","size":"5","permalink":"http://h/c.zip"}]})";
    };
    // A version of "beta" or "" fails std::stoi when the major version is taken. A component size
    // must be a plain unsigned number, so "ten" and "-5" fail, unlike the top-level size, which
    // falls back to 0. An address must end in a file name: a trailing "/", a last part "..", an
    // empty address, and a query whose last "/" is followed by "." are refused. NUL, newline, tab,
    // carriage return and DEL count as control characters.
    const Case cases[] = {
        {head + R"("permalink":"http://h/x.dmg","version":"beta"})", "stoi"},
        {head + R"("permalink":"http://h/x.dmg","version":""})", "stoi"},
        {head + component(R"("permalink":"http://h/c.zip")"), "No such node (size)"},
        {head + component(R"("size":"ten","permalink":"http://h/c.zip")"),
         "conversion of data to type \"uint64_t\" failed"},
        {head + component(R"("size":"-5","permalink":"http://h/c.zip")"),
         "conversion of data to type \"uint64_t\" failed"},
        {head + component(R"("size":"5")"), "No such node (permalink)"},
        // A download address without a file name would put the download at the download folder
        // itself or its parent.
        {head + R"("permalink":"http://h/files/","version":"3.0"})", "No file name in URL (permalink)"},
        {head + R"("permalink":"http://h/files/..","version":"3.0"})", "No file name in URL (permalink)"},
        {head + R"("permalink":"http://h/x?a=/.","version":"3.0"})", "No file name in URL (permalink)"},
        {head + R"("permalink":"","version":"3.0"})", "No file name in URL (permalink)"},
        {head + component(R"("size":"5","permalink":"http://h/c/..")"),
         "No file name in URL (components.permalink)"},
        {head + component(R"("size":"5","permalink":"http://h/c/")"),
         "No file name in URL (components.permalink)"},
        // Control characters would cut or bend the local paths made from the addresses (the
        // reader turns "\u0000" into a real NUL), and a kind names a file below "Install/".
        {head + R"("permalink":"http://h/x.dmg\u0000","version":"3.0"})", "Control character in permalink"},
        {head + R"("permalink":"http://h/x\u0000.dmg","version":"3.0"})", "Control character in permalink"},
        {head + R"("permalink":"http://h/x\n.dmg","version":"3.0"})", "Control character in permalink"},
        {head + R"("permalink":"http://h/x\u007f.dmg","version":"3.0"})", "Control character in permalink"},
        {head + component(R"("size":"5","permalink":"http://h/c.zip\u0000")"),
         "Control character in components.permalink"},
        {head + component(R"("size":"5","permalink":"http://h/c\t.zip")"),
         "Control character in components.permalink"},
        {head + kindComponent("../../x"), "Not a plain name (components.kind)"},
        {head + kindComponent("a/b"), "Not a plain name (components.kind)"},
        {head + kindComponent(".."), "Not a plain name (components.kind)"},
        {head + kindComponent("k\\u0000"), "Control character in components.kind"},
        {head + kindComponent("k\\r"), "Control character in components.kind"},
    };
    for (const auto& c : cases)
    {
        log.Clear();
        EXPECT_FALSE(AddResourceServerInfo(record, Json(c.json), "")) << c.json;
        EXPECT_EQ(log.Count("description", "error", "AddResourceServerInfoParse error: " + c.message), 1)
            << c.json;
        // Each refusal leaves the permalink and version empty, so nothing from a failed
        // description reaches them.
        EXPECT_TRUE(record.permalink.empty()) << c.json;
        EXPECT_TRUE(record.latestVersion.empty()) << c.json;
    }
}

TEST_F(AddResourceServerInfoTest, LateFailureKeepsTheEarlierDownloadData)
{
    // This first description succeeds and sets the old download data that the failed one must not
    // replace.
    ASSERT_TRUE(AddResourceServerInfo(
        record, Json(R"({"product_sku":"X1","name":"n","permalink":"http://h/old.dmg","version":"2.0",
            "resources_site_link":"s","size":"100","checksum":"old",
            "components":[{"checksum":"c","kind":"k","hash":"h","size":"1","permalink":"http://h/c.zip"}]})"),
        ""));

    // The second component has no size, so the read fails only after the fields before it and the
    // first component were read.
    ptree broken = Json(R"({"product_sku":"X1","name":"n","permalink":"http://h/new.dmg","version":"3.0",
        "resources_site_link":"s","size":"200","checksum":"new","platform_display_version":"macOS 12",
        "components":[{"checksum":"c2","kind":"k","hash":"h2","size":"2","permalink":"http://h/c2.zip"},
                      {"checksum":"c3","kind":"k","hash":"h3","permalink":"http://h/c3.zip"}]})");
    EXPECT_FALSE(AddResourceServerInfo(record, broken, ""));

    // The platform texts, size and checksum are written as they are read...
    EXPECT_EQ(record.platformDisplayVersion, "macOS 12");
    EXPECT_EQ(record.installerSize, 200u);
    EXPECT_EQ(record.installerChecksum, "new");
    // ...the download address, version and components stay as they were, not half replaced.
    EXPECT_EQ(record.permalink, "http://h/old.dmg");
    EXPECT_EQ(record.latestVersion, "2.0");
    EXPECT_EQ(record.majorVersion, 2);
    ASSERT_EQ(record.components.size(), 1u);
    EXPECT_EQ(record.components[0].permalink, "http://h/c.zip");
}

TEST_F(AddResourceServerInfoTest, InstallerSizeIsZeroUnlessAnUnsignedNumber)
{
    // 18446744073709551615 is UINT64_MAX and is kept; one more overflows and gives 0, as do a
    // sign, trailing text and an empty value, so no value wraps around.
    const std::pair<std::string, uint64_t> cases[] = {
        {R"("size":"42")", 42},
        {R"("size":"18446744073709551615")", UINT64_MAX},
        {R"("size":"18446744073709551616")", 0},
        {R"("size":"-1")", 0},
        {R"("size":"12kB")", 0},
        {R"("size":"")", 0},
    };
    for (const auto& [field, expected] : cases)
    {
        // Set to 7 before each case so a value left over instead of written would show.
        record.installerSize = 7;
        std::string json = Minimal("X1");
        // Inserts the field just before the final "}" of the Minimal text.
        json.insert(json.size() - 1, "," + field);
        ASSERT_TRUE(AddResourceServerInfo(record, Json(json), "")) << field;
        EXPECT_EQ(record.installerSize, expected) << field;
    }
}

TEST_F(AddResourceServerInfoTest, SixtyFourBitRule)
{
    struct Case
    {
        std::string definition;
        std::string version;
        std::string display;
        bool only64;
        std::string shown;
    };
    // "1" and "true" in 64bit_only mark the record, while "0", "false" and "yes" do not. Otherwise
    // first_64bit_only marks versions at or above it, compared as numbers: 3.0.1 and 10.0 are at
    // or above 3.0 although "10.0" sorts below "3.0" as text, 2.9.9 is not, and an empty value
    // marks nothing. Marking appends " 64 bit" to the display text, even an empty one, but "64-bit
    // macOS" stays unchanged.
    const Case cases[] = {
        {R"({"64bit_only":"1"})", "1.0", "macOS 10.13", true, "macOS 10.13 64 bit"},
        {R"({"64bit_only":"true"})", "1.0", "", true, " 64 bit"},
        {R"({"64bit_only":"true"})", "1.0", "64-bit macOS", true, "64-bit macOS"},
        {R"({"64bit_only":"0"})", "1.0", "macOS", false, "macOS"},
        {R"({"64bit_only":"false","first_64bit_only":"3.0"})", "3.0", "macOS", true, "macOS 64 bit"},
        {R"({"64bit_only":"yes","first_64bit_only":"3.0"})", "2.9.9", "macOS", false, "macOS"},
        {R"({"first_64bit_only":"3.0"})", "3.0.1", "macOS", true, "macOS 64 bit"},
        {R"({"first_64bit_only":"3.0"})", "10.0", "macOS", true, "macOS 64 bit"},
        {R"({"first_64bit_only":""})", "10.0", "macOS", false, "macOS"},
        {R"({})", "10.0", "macOS", false, "macOS"},
    };
    for (const auto& c : cases)
    {
        record.definition = Json(c.definition);
        // Starts from the opposite value so the expected result must be written by the call.
        record.is64BitOnly = !c.only64;
        std::string json = Minimal("X1", c.version);
        json.insert(json.size() - 1, R"(,"platform_display_version":")" + c.display + "\"");
        ASSERT_TRUE(AddResourceServerInfo(record, Json(json), "")) << c.definition << " " << c.version;
        EXPECT_EQ(record.is64BitOnly, c.only64) << c.definition << " " << c.version;
        EXPECT_EQ(record.platformDisplayVersion, c.shown) << c.definition << " " << c.version;
    }
}

// ---------------------------------------------------------------------------------------------
// Release notes

std::string WithNotes(const std::string& notes)
{
    // The notes go into a JSON string unescaped, so they must hold no quote or backslash.
    std::string json = Minimal("X1");
    json.insert(json.size() - 1, R"(,"release_notes_html":")" + notes + "\"");
    return json;
}

TEST_F(AddResourceServerInfoTest, ReleaseNotesAreWrittenWithStraightQuotes)
{
    // A blank in the folder name shows the percent-encoding of the address.
    std::string resources = dir / "my resources/";
    fs::create_directories(resources);
    // Curly double and single quotes must become straight ones, while é and the emoji pass through
    // unchanged.
    std::string notes = "<p>\u201CNew\u201D \u2018tools\u2019 \u00E9t\u00E9 \U0001F600</p>";

    ASSERT_TRUE(AddResourceServerInfo(record, Json(WithNotes(notes)), resources));

    // The notes file is the resources folder, then "temp/", then "<type>_<sku>.html".
    std::string file = resources + "temp/soft_X1.html";
    EXPECT_EQ(ReadFile(file), kStyle + "\n\n<p>\"New\" 'tools' \u00E9t\u00E9 \U0001F600</p>");
    std::string encoded;
    Poco::URI::encode(fs::canonical(file).string(), "", encoded);
    EXPECT_EQ(record.releaseNotesUrl, "file://" + encoded);
    EXPECT_NE(record.releaseNotesUrl.find("my%20resources/temp/soft_X1.html"), std::string::npos);

    // The next run overwrites the file; empty notes write nothing and clear the address.
    ASSERT_TRUE(AddResourceServerInfo(record, Json(WithNotes("short")), resources));
    EXPECT_EQ(ReadFile(file), kStyle + "\n\nshort");
    // The file is removed first so the next check shows that empty notes do not write it again.
    fs::remove(file);
    ASSERT_TRUE(AddResourceServerInfo(record, Json(WithNotes("")), resources));
    EXPECT_EQ(record.releaseNotesUrl, "");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AddResourceServerInfoTest, NotesFolderIsTheResourcesFolderFollowedByTemp)
{
    // No separator is added: "<dir>/res" gives the folder "<dir>/restemp".
    ASSERT_TRUE(AddResourceServerInfo(record, Json(WithNotes("n")), dir / "res"));
    EXPECT_TRUE(fs::exists(dir / "restemp/soft_X1.html"));

    // A resources folder whose parent is missing gets no notes folder and no address.
    record.releaseNotesUrl = "file:///old";
    // Only the last level is created: with dir/missing absent nothing is made, and the earlier
    // address is cleared instead of kept.
    ASSERT_TRUE(AddResourceServerInfo(record, Json(WithNotes("n")), dir / "missing/res/"));
    EXPECT_EQ(record.releaseNotesUrl, "");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(AddResourceServerInfoTest, NotesFolderFailureIsLoggedAndTheDescriptionStillApplied)
{
    // A file where the notes folder should be.
    std::string resources = dir / "res/";
    // A regular file now sits at res/temp, so the notes folder cannot be made there.
    dir.Write("res/temp", "not a folder");

    ASSERT_TRUE(AddResourceServerInfo(record, Json(WithNotes("n")), resources));

    EXPECT_EQ(record.releaseNotesUrl, "");
    // The folder failure is logged but does not fail the description: the version is still
    // applied.
    EXPECT_EQ(record.latestVersion, "3.2.1");
    // Counts description lines from AddResourceServerInfo that name the folder it tried, as a
    // "[LOG] ## dest_dir" line of its own.
    int logged = 0;
    for (const auto& line : log.Lines())
        logged += line.find("| description") != std::string::npos &&
                  line.find("AddResourceServerInfo") != std::string::npos &&
                  line.find("\n[LOG] ## dest_dir = " + resources + "temp\n") != std::string::npos;
    EXPECT_EQ(logged, 1);

    // A file where the folder holding the notes folder should be: creating it fails.
    dir.Write("plain", "a file");
    log.Clear();
    // Here "plain" itself is a file, so making "plain/temp" fails.
    ASSERT_TRUE(AddResourceServerInfo(record, Json(WithNotes("n")), dir / "plain/"));
    EXPECT_EQ(record.releaseNotesUrl, "");
    logged = 0;
    for (const auto& line : log.Lines())
        logged += line.find("| description") != std::string::npos &&
                  line.find("AddResourceServerInfo") != std::string::npos &&
                  line.find("\n[LOG] ## dest_dir = " + dir / "plain/temp" + "\n") != std::string::npos;
    EXPECT_EQ(logged, 1);
}

TEST_F(AddResourceServerInfoTest, NotesThatAreNotUtf8AreAParseError)
{
    // The JSON reader refuses such text, so the tree is built by hand.
    ptree description = Json(Minimal("X1"));
    // "\xE9" alone is a lead byte with no continuation byte, so the text is not valid UTF-8.
    description.put("release_notes_html", "caf\xE9");
    // The resources folder ends in "/", so a notes folder would have been dir/temp.
    EXPECT_FALSE(AddResourceServerInfo(record, description, dir.Path().string() + "/"));
    EXPECT_EQ(log.Count("description", "error",
                        "AddResourceServerInfoParse error: release_notes_html is not valid UTF-8"),
              1);
    // The encoding is checked before the notes folder is made, so nothing was created.
    EXPECT_FALSE(fs::exists(dir / "temp"));
}

TEST_F(ResourcesClientTest, UpdaterWritesNoNotesWithItsEmptyResourcesFolder)
{
    // The updater never defines its resources folder: "temp" must not be taken relative to the
    // working folder.
    TempDir work;
    // Moves into an empty folder so any file written relative to the working folder would show up
    // there; the old working folder is restored before the checks.
    fs::path saved = fs::current_path();
    fs::current_path(work.Path());
    Add("X1");
    server.WriteDescription("soft", "X1", "mac", Reply({WithNotes("<p>notes</p>")}));

    // GetResourceServerInfo takes no resources folder and none is set here, so the notes are
    // skipped with an error while the description is still applied.
    Run({{"soft", {"X1"}}});

    fs::current_path(saved);
    EXPECT_EQ(products[ProductKey("X1", "soft")].latestVersion, "3.2.1");
    EXPECT_EQ(products[ProductKey("X1", "soft")].releaseNotesUrl, "");
    EXPECT_TRUE(fs::is_empty(work.Path()));
    EXPECT_EQ(log.Count("description", "error", "Resources Folder not yet defined"), 1);
}

} // namespace
