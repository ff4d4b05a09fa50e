/*
 * Fetches release descriptions from the resources server and copies them into product records.
 * GetResourceServerInfo sends one request per product type that names all of that type's skus. It
 * matches each returned entry to a record, by product_id first and then by sku, and passes it to
 * AddResourceServerInfoImpl. That function validates the entry (required fields, file names,
 * control characters, strict UTF-8 notes, sizes) and then fills the record. The caller also works
 * out whether the record's server part counts as trusted, which needs TLS or a loopback peer.
 * Release notes are written to an HTML file under the resources folder, and test programs can
 * replace the loopback rule.
 */
#include "updatemanager/src/ResourcesClient.h"

#include "basictools/CLog.h"
#include "basictools/Resources.h"
#include "platform/SystemInfo.h"
#include "updatemanager/src/HttpTransfer.h"
#include "updatemanager/src/scanner/DottedVersion.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/URI.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace Velmora::UpdateManager
{

namespace
{
const char* const kManagerCategory = "update_manager";
const char* const kDescriptionCategory = "description";
const char* const kFunctionName = "AddResourceServerInfo";

const char* const kNotesFolderSuffix = "temp";

// Put at the head of every release-notes file so that the notes read the same in every viewer.
const char* const kReleaseNotesStyle =
    "<style type=\"text/css\"> \nh1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } "
    "\nli{font-size:18px;} "
    "\nh3{font-size:20px;}\nhtml{background-color:#f7f7f7;}\np{font-size:18px;}\n</style>";

using boost::property_tree::ptree;

// Joins with ";" and no trailing separator: {"a","b"} gives "a;b", one sku gives itself, and none
// gives "".
std::string JoinSkus(const std::vector<std::string>& skus)
{
    std::string joined;
    for (std::size_t i = 0; i < skus.size(); ++i)
    {
        if (i > 0)
            joined += ";";
        joined += skus[i];
    }
    return joined;
}

// An unsigned decimal as the property tree's stream reading takes it (blanks around it and a
// leading "+" allowed), except that a minus sign is refused instead of wrapping around to a huge
// size.
std::optional<uint64_t> ParseUnsigned(const std::string& text)
{
    // The same six characters that isspace accepts in the C locale.
    auto isBlank = [](char c)
    { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    std::size_t digitsStart = i;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Checks before multiplying so the value never wraps. Example: after
        // "1844674407370955161", a final 6 exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160 and
        // is refused, while a final 5 gives exactly UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
        ++i;
    }
    // No digits at all: "", "+", " " and "-5" all end here.
    if (i == digitsStart)
        return std::nullopt;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    // Trailing text such as "12kb" is refused, not truncated.
    if (i != text.size())
        return std::nullopt;
    return value;
}

uint64_t ReadRequiredSize(const ptree& node, const char* key)
{
    // A missing key throws ptree_bad_path from get_child.
    const std::string& text = node.get_child(key).data();
    std::optional<uint64_t> value = ParseUnsigned(text);
    if (!value)
        throw boost::property_tree::ptree_bad_data("conversion of data to type \"uint64_t\" failed", text);
    return *value;
}

// The download path of a URL is its text after the last "/" below the download folder: an empty,
// "." or ".." name would make it the folder itself or its parent, so such a URL is refused.
void RequireFileName(const std::string& url, const char* key)
{
    // Without a "/", the whole URL counts as the name. Examples: ".../pkg/" gives "", and
    // ".../x/.." gives "..", and both are refused.
    auto slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        throw std::runtime_error(std::string("No file name in URL (") + key + ")");
}

// A control character (a NUL among them: the JSON reader turns "\u0000" into a real one) would cut
// or bend the local path made from a download address, so such an address is refused.
void RequireNoControlCharacters(const std::string& text, const char* key)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw std::runtime_error(std::string("Control character in ") + key);
}

// A component's kind names its info file ("Install/<kind>.info"): only a plain name may do that.
void RequirePlainKind(const std::string& kind)
{
    RequireNoControlCharacters(kind, "components.kind");
    // The ".." test refuses any kind that contains two dots anywhere, not only a whole ".."
    // segment.
    if (kind.find('/') != std::string::npos || kind.find("..") != std::string::npos)
        throw std::runtime_error("Not a plain name (components.kind)");
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::u32string DecodeUtf8(const std::string& text)
{
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // fail always throws, so the code after a call to it runs only on valid input.
    auto fail = []() { throw std::range_error("release_notes_html is not valid UTF-8"); };
    while (i < text.size())
    {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        int extra = 0;
        char32_t minimum = 0;
        if (lead < 0x80)
        {
            out.push_back(lead);
            ++i;
            continue;
        }
        // Continuation bytes 0x80–0xBF and leads 0xF8 and above match none of the branches and
        // reach fail.
        if ((lead & 0xE0) == 0xC0)
        {
            cp = lead & 0x1F;
            extra = 1;
            minimum = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            cp = lead & 0x0F;
            extra = 2;
            minimum = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            cp = lead & 0x07;
            extra = 3;
            minimum = 0x10000;
        }
        else
            fail();
        // Fewer than `extra` bytes remain after the lead. Example: "\xE2\x82" has size 2 and extra
        // 2, and is refused.
        if (text.size() - i <= static_cast<std::size_t>(extra))
            fail();
        for (int k = 1; k <= extra; ++k)
        {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                fail();
            cp = (cp << 6) | (next & 0x3F);
        }
        // Examples: "\xC0\x80" decodes to 0, below 0x80 (overlong). "\xED\xA0\x80" gives 0xD800 (a
        // surrogate). A lead of 0xF5 passes the mask but gives more than 0x10FFFF.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            fail();
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::string EncodeUtf8(const std::u32string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text)
    {
        // Expects code points that DecodeUtf8 accepted, none above 0x10FFFF. Example: U+00E9
        // becomes C3 A9.
        if (cp < 0x80)
            out.push_back(static_cast<char>(cp));
        else if (cp < 0x800)
        {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else
        {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Writes the notes file and returns its "file://" address, or "" when nothing was written.
// File-system failures are logged and end this step only.
std::string WriteReleaseNotes(const ProductRecord& record, std::u32string notes,
                              const std::string* resourcesFolder)
{
    // Curly double and single quotes become straight ASCII ones before encoding.
    for (char32_t& c : notes)
    {
        if (c == U'\u201C' || c == U'\u201D')
            c = U'"';
        else if (c == U'\u2018' || c == U'\u2019')
            c = U'\'';
    }

    namespace fs = boost::filesystem;
    // Taken as it stands: an undefined (empty) resources folder gives a relative "temp" whose
    // parent does not exist, so no notes are written (and nothing lands in the working folder).
    std::string notesDir =
        (resourcesFolder ? *resourcesFolder : Velmora::Resources::GetInstance()->GetResourcesFolder()) +
        kNotesFolderSuffix;
    try
    {
        fs::path dir(notesDir);
        // The notes folder itself is created here, but never its parent.
        if (!fs::exists(dir.parent_path()))
            return {};
        if (!fs::exists(dir))
            fs::create_directory(dir);

        // Example: type "soft" and sku "X" give notesDir + "/soft_X.html". trunc replaces notes
        // left by an earlier reply.
        std::string file = notesDir + "/" + record.key.type + "_" + record.key.sku + ".html";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out.is_open())
        {
            CLog::GetInstance()->Log(kDescriptionCategory, LogLevel::Error, kFunctionName, "cannot open ",
                                     file, "\n[LOG] ## ", "dest_dir", " = ", notesDir);
            return {};
        }
        out << kReleaseNotesStyle << "\n\n" << EncodeUtf8(notes);
        out.close();

        std::string encoded;
        // canonical makes the path absolute and throws if the file is gone. encode with no
        // reserved characters keeps the slashes and percent-encodes what Poco treats as illegal in
        // a URI.
        Poco::URI::encode(fs::canonical(file).string(), "", encoded);
        return "file://" + encoded;
    }
    catch (const std::exception& e)
    {
        // Covers file-system and stream exceptions alike. Returning "" lets the description still
        // apply without notes.
        CLog::GetInstance()->Log(kDescriptionCategory, LogLevel::Error, kFunctionName, e.what(),
                                 "\n[LOG] ## ", "dest_dir", " = ", notesDir);
    }
    return {};
}

bool AddResourceServerInfoImpl(ProductRecord& record, const ptree& description,
                               const std::string* resourcesFolder)
{
    try
    {
        // 1. The description must name this record.
        std::string sku = description.get<std::string>("product_sku");
        // product_id is optional; a record keyed by either identifier matches.
        std::string productId = description.get<std::string>("product_id", "");
        // Example: a record keyed "A" accepts an entry with product_sku "A", or with product_id
        // "A" and any sku.
        if (record.key.sku != sku && record.key.sku != productId)
            return false;

        // 2-4. Name, download address, version and web pages.
        std::string name = record.name;
        // A name from the scanner or caller wins over the server's. The server's "name" is
        // required only when there is none.
        if (name.empty())
            name = description.get<std::string>("name");
        std::string permalink = description.get<std::string>("permalink");
        std::string version = description.get<std::string>("version");
        RequireNoControlCharacters(permalink, "permalink");
        // The control-character check runs first, so a NUL cannot hide a path part from the
        // file-name test.
        RequireFileName(permalink, "permalink");

        std::string productPage = description.get<std::string>("links.product_page.href", "");
        std::string faqPage = description.get<std::string>("links.faq_page.href", "");
        std::string buyPage = description.get<std::string>("links.buy.href", "");
        std::string resourcesPage = description.get<std::string>("links.product_resources.href", "");
        // The fallback key is required: when neither page is given, get throws and the whole
        // description is refused.
        if (productPage.empty())
            productPage = description.get<std::string>("resources_site_link");

        // 5. Release notes, written to a local file the window can show.
        std::string releaseNotesUrl;
        // Invalid UTF-8 throws range_error, which refuses the whole description. Absent notes
        // decode to nothing, and no file is written.
        std::u32string notes = DecodeUtf8(description.get<std::string>("release_notes_html", ""));
        if (!notes.empty())
            releaseNotesUrl = WriteReleaseNotes(record, std::move(notes), resourcesFolder);

        // 6-8 go into the record as they are read.
        record.platformMinVersion = description.get<std::string>("platform_min_version", "");
        record.platformMaxVersion = description.get<std::string>("platform_max_version", "");
        record.platformDisplayVersion = description.get<std::string>("platform_display_version", "");

        bool only64 = false;
        // The 64-bit rule comes from the product's scanner definition, not from the server's
        // description.
        boost::optional<bool> flag = record.definition.get_optional<bool>("64bit_only");
        if (flag && *flag)
            only64 = true;
        else
        {
            std::string first64 = record.definition.get<std::string>("first_64bit_only", "");
            // Example: first_64bit_only "3.0" and version "3.1" give true, and version "2.9" gives
            // false.
            only64 = !first64.empty() && DottedVersion(version) >= DottedVersion(first64);
        }
        record.is64BitOnly = only64;
        // Example: "10.15" becomes "10.15 64 bit"; a text that already contains "64" is left as it
        // is.
        if (only64 && record.platformDisplayVersion.find("64") == std::string::npos)
            record.platformDisplayVersion += " 64 bit";

        std::optional<uint64_t> size;
        if (auto sizeText = description.get_optional<std::string>("size"))
            size = ParseUnsigned(*sizeText);
        // A missing or unreadable size becomes 0 instead of a failure, unlike a component's
        // required size.
        record.installerSize = size.value_or(0);
        record.installerChecksum = description.get<std::string>("checksum", "");
        std::string signature = description.get<std::string>("signature", "");

        // 9-11 are read in full before any of them is stored, so that a description that fails
        // here leaves the record's download data as it was instead of half replaced.
        std::string majorText = version.substr(0, version.find('.'));
        int major = std::stoi(majorText);

        std::vector<ServerComponent> components;
        if (auto list = description.get_child_optional("components"))
        {
            for (const auto& [key, item] : *list)
            {
                ServerComponent component;
                component.checksum = item.get<std::string>("checksum");
                component.kind = item.get<std::string>("kind");
                component.hash = item.get<std::string>("hash");
                component.size = ReadRequiredSize(item, "size");
                component.permalink = item.get<std::string>("permalink");
                component.signature = item.get<std::string>("signature", "");
                // Incomplete components and those of kind "qlv" are skipped without a log line.
                // Components that fail the checks below throw and refuse the whole description
                // instead.
                if (component.permalink.empty() || component.checksum.empty() || component.hash.empty() ||
                    component.kind.empty() || component.kind == "qlv")
                    continue;
                RequireNoControlCharacters(component.permalink, "components.permalink");
                RequireFileName(component.permalink, "components.permalink");
                RequirePlainKind(component.kind);
                components.push_back(std::move(component));
            }
        }

        // The commit point: nothing below can throw, so these fields change together or not at
        // all.
        record.name = name;
        record.permalink = permalink;
        record.latestVersion = version;
        record.productPageUrl = productPage;
        record.buyPageUrl = buyPage;
        record.releaseNotesUrl = releaseNotesUrl;
        record.productResourcesUrl = resourcesPage;
        record.faqPageUrl = faqPage;
        record.majorVersion = major;
        record.catalogSku = sku;
        record.installerSignature = signature;
        record.components = std::move(components);
        return true;
    }
    catch (const std::exception& e)
    {
        // Any throw above (missing key, bad size, bad URL, invalid UTF-8, stoi) is logged and
        // reported as false.
        CLog::GetInstance()->Log(kDescriptionCategory, LogLevel::Error, kFunctionName,
                                 "Parse error: ", e.what());
    }
    return false;
}

} // namespace

std::string BuildResourcesUrl(const std::string& base, const std::string& type,
                              const std::vector<std::string>& skus, const std::string& platform,
                              const std::string& last)
{
    // Example: base "S", type "soft", skus {"a","b"}, platform "p" and last "l" give
    // "S/api/resources/soft/a;b/p/l". An empty platform drops its segment.
    std::string url = base + "/api/resources/" + type + "/" + JoinSkus(skus);
    if (!platform.empty())
        url += "/" + platform;
    url += "/" + last;
    return url;
}

bool RunsTranslated()
{
    // A successful query counts any value of 1 or more as translated.
    Platform::ProcTranslated answer = Platform::QueryProcTranslated();
    if (answer.success)
        return answer.value >= 1;
    // A failed query counts as not translated only for ENOENT; any other error counts as
    // translated.
    return answer.error != ENOENT;
}

std::string ArchitectureQuery()
{
    // The query string is appended after the whole path that BuildResourcesUrl builds.
    return RunsTranslated() ? "?architecture=ARM" : "?architecture=intel";
}

namespace
{
std::mutex loopbackRuleMutex;
// Built on first use: a test program may set the rule from a static initialiser of its own.
std::function<bool(const std::string&)>& LoopbackRuleForTesting()
{
    static std::function<bool(const std::string&)> rule;
    return rule;
}
} // namespace

bool IsLoopbackAddress(const std::string& address)
{
    {
        std::lock_guard<std::mutex> lock(loopbackRuleMutex);
        // A test rule set through SetLoopbackRuleForTesting fully replaces the checks below.
        if (const auto& rule = LoopbackRuleForTesting())
            return rule(address);
    }
    Poco::Net::IPAddress parsed;
    // Host names and other text that does not parse as an IP address are never loopback.
    if (!Poco::Net::IPAddress::tryParse(address, parsed))
        return false;
    if (parsed.isLoopback())
        return true;
    // ::ffff:127.x.y.z, an IPv4 loopback address reached over an IPv6 socket.
    return parsed.isIPv4Mapped() && address.rfind("::ffff:127.", 0) == 0;
}

void SetLoopbackRuleForTesting(std::function<bool(const std::string& address)> rule)
{
    std::lock_guard<std::mutex> lock(loopbackRuleMutex);
    LoopbackRuleForTesting() = std::move(rule);
}

bool IsTrustedDescriptionSource(bool overTls, const std::string& peerAddress)
{
    // An empty peer address is untrusted unless the transfer used TLS.
    return overTls || (!peerAddress.empty() && IsLoopbackAddress(peerAddress));
}

void GetResourceServerInfo(const std::string& serverHost, const ResourceRequestHeaders& requestHeaders,
                           ProductMap& products, const TypeToSkus& typeToSkus, const std::string& platform)
{
    CLog* log = CLog::GetInstance();
    // One transfer serves every request, so CameOverTls and GetPeerAddress describe the reply that
    // was just read.
    HttpTransfer transfer;
    for (const auto& [type, skus] : typeToSkus)
    {
        std::string url =
            BuildResourcesUrl(serverHost, type, skus, platform, kLatestWord) + ArchitectureQuery();

        ptree reply;
        if (!transfer.GetJson(url, reply, requestHeaders))
        {
            // A connection failure ends the whole call, so the remaining types are not asked. Any
            // other failure only skips this type.
            if (transfer.GetState() == TransferState::ConnectionFailed)
            {
                log->Log(kManagerCategory, LogLevel::Error, " Could not connect to resources server.");
                return;
            }
            log->Log(kManagerCategory, LogLevel::Error, " Could not get product information for ",
                     JoinSkus(skus), ": invalid response (no response or invalid json format");
            continue;
        }

        auto resources = reply.get_child_optional("resources");
        // A reply without "resources" leaves this type's records untouched.
        if (!resources)
            continue;
        for (const auto& [key, entry] : *resources)
        {
            std::string sku = entry.get<std::string>("product_sku", "");
            std::string productId = entry.get<std::string>("product_id", "");
            if (sku.empty() && productId.empty())
                continue;

            auto record = products.end();
            // product_id is looked up first; the sku is tried only when that finds no record.
            if (!productId.empty())
                record = products.find(ProductKey(productId, type));
            if (record == products.end() && !sku.empty())
                record = products.find(ProductKey(sku, type));
            if (record == products.end())
            {
                log->Log(kManagerCategory, LogLevel::Error,
                         "Server gave an unknown sku/product_id: ", "\n[LOG] ## ", "sku", " = ", sku,
                         "\n[LOG] ## ", "product_id", " = ", productId);
                continue;
            }
            // A description that failed part-way may have written some of the record: then the record
            // is only as trustworthy as the least trusted of its writers.
            const bool trusted =
                IsTrustedDescriptionSource(transfer.CameOverTls(), transfer.GetPeerAddress());
            const bool wasTrusted = record->second.descriptionTrusted;
            const bool applied = AddResourceServerInfoImpl(record->second, entry, nullptr);
            // Example: a record trusted before, whose entry now came untrusted and failed
            // part-way, becomes untrusted. A failed entry from a trusted source keeps the earlier
            // value.
            record->second.descriptionTrusted = applied ? trusted : wasTrusted && trusted;
            if (!applied)
                log->Log(kManagerCategory, LogLevel::Warning, " Could not get product information for ",
                         record->first.sku, ": invalid description data");
        }
    }
}

bool AddResourceServerInfo(ProductRecord& record, const ptree& description)
{
    // With no folder given, WriteReleaseNotes uses the Resources singleton's folder.
    return AddResourceServerInfoImpl(record, description, nullptr);
}

bool AddResourceServerInfo(ProductRecord& record, const ptree& description,
                           const std::string& resourcesFolder)
{
    // The given folder replaces the Resources singleton's folder for the notes file.
    return AddResourceServerInfoImpl(record, description, &resourcesFolder);
}

} // namespace Velmora::UpdateManager
