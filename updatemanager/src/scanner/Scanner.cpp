/*
 * Loads a JSON scanner definition into a list of product descriptions and a map from product key
 * to version-finder set, then answers Scan queries from them. Load reads "version", "self" and
 * "macros" before the "scanner" entries, because each entry may name a macro whose members fill in
 * any member the entry lacks. Each entry becomes a description, with its option texts expanded,
 * plus the finders built from its rule lists. After loading, descriptions are stable-sorted by key
 * so that Scan can binary-search them, while finders are looked up by the same key in a map.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include "basictools/CException.h"
#include "basictools/CLog.h"
#include "updatemanager/src/JsonText.h"
#include "updatemanager/src/scanner/Macros.h"

#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>
#include <boost/optional.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

namespace Velmora::UpdateManager
{

namespace
{

namespace pt = boost::property_tree;
using Tree = pt::ptree;

constexpr const char* kCategory = "update_manager";
// Both the starting installed version of every loaded description and the version Scan reports for
// a key it does not hold.
constexpr const char* kNotInstalled = "not_installed";
// Used when neither the entry nor its macro has a "type" member.
constexpr const char* kDefaultType = "soft";

CLog* Log()
{
    return CLog::GetInstance();
}

// The first member of that name, compared literally: member names may hold the "." that Boost's
// path lookups would split at.
const Tree* Member(const Tree& tree, const std::string& name)
{
    // A ptree keeps members in file order and allows repeated names, so for {"a":1,"a":2} this
    // returns the member holding 1.
    for (const auto& [memberName, value] : tree)
    {
        if (memberName == name)
            return &value;
    }
    return nullptr;
}

// The entry's member, else the macro's.
const Tree* EntryOrMacro(const Tree& entry, const Tree& defaults, const std::string& name)
{
    const Tree* member = Member(entry, name);
    // An entry member that is present always wins, even when its text is empty; only an absent
    // member falls back to the macro.
    return member ? member : Member(defaults, name);
}

std::optional<bool> ReadBool(const Tree* member)
{
    if (!member)
        return std::nullopt;
    const std::string& text = member->data();
    // Only these four spellings count; "yes" or "TRUE" give nullopt.
    if (text == "true" || text == "1")
        return true;
    if (text == "false" || text == "0")
        return false;
    return std::nullopt;
}

// Unlike EntryOrMacro, an unreadable entry value does not hide the macro's: entry "maybe" with
// macro "false" gives false.
bool EntryOrMacroBool(const Tree& entry, const Tree& defaults, const std::string& name, bool fallback)
{
    if (std::optional<bool> value = ReadBool(Member(entry, name)))
        return *value;
    if (std::optional<bool> value = ReadBool(Member(defaults, name)))
        return *value;
    return fallback;
}

// The macro's properties with each top-level member of the entry's properties put over them.
Tree MergedProperties(const Tree& entry, const Tree& defaults)
{
    // Only top-level members merge, and nested objects are replaced whole: macro
    // {"a":1,"b":{"x":1}} with entry {"b":{"y":2},"c":3} gives {"a":1,"b":{"y":2},"c":3}, with new
    // members appended.
    Tree merged;
    if (const Tree* base = Member(defaults, "properties"))
        merged = *base;
    if (const Tree* own = Member(entry, "properties"))
    {
        for (const Tree::value_type& member : *own)
        {
            auto existing = merged.find(member.first);
            if (existing != merged.not_found())
                existing->second = member.second;
            else
                merged.push_back(member);
        }
    }
    return merged;
}

// Empty pieces are dropped: "a;;b;" gives ["a","b"], and "" gives no piece, because the loop's
// only pass finds end == start == 0.
std::vector<std::string> SplitCandidates(const std::string& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size())
    {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Decodes UTF-8 one code point at a time and stores each code point as one wchar_t.
std::wstring Widen(const std::string& utf8)
{
    Poco::UTF8Encoding encoding;
    Poco::TextIterator it(utf8, encoding);
    Poco::TextIterator end(utf8);
    std::wstring wide;
    for (; it != end; ++it)
    {
        const int code = *it;
        // Malformed sequences become the replacement character instead of being dropped.
        wide += static_cast<wchar_t>(code < 0 ? 0xFFFD : code);
    }
    return wide;
}

// A regkey rule's value: an array of two or three plain strings.
std::optional<std::vector<std::string>> RegKeyStrings(const Tree& value)
{
    // In a ptree, JSON array elements have empty names and plain values have no children, so
    // ["A","B"] passes while ["A"], four strings or an object are rejected.
    if (value.size() < 2 || value.size() > 3)
        return std::nullopt;
    std::vector<std::string> strings;
    for (const auto& [name, element] : value)
    {
        if (!name.empty() || !element.empty())
            return std::nullopt;
        strings.push_back(element.data());
    }
    return strings;
}

// An open failure is raised as a json_parser_error so that Load's single ptree_error handler
// reports a missing file and bad JSON alike.
Tree ReadDefinitionFile(const std::string& path)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open())
        throw pt::json_parser_error("cannot open file", path, 0);
    std::ostringstream text;
    text << file.rdbuf();
    Tree tree;
    ParseJsonText(text.str(), path, tree);
    return tree;
}

} // namespace

// An exception that Load lets through for an unknown macro also leaves this constructor.
Scanner::Scanner(const std::string& definitionSource, const std::string& platform_) : platform(platform_)
{
    if (!definitionSource.empty())
        loaded = Load(definitionSource);
}

// Leaves platform and loaded alone; callers set loaded themselves.
void Scanner::Clear()
{
    descriptions.clear();
    finders.clear();
    selfKey = ProductKey();
    definitionsVersion.clear();
    macros.clear();
}

bool Scanner::Load(const std::string& path)
{
    std::error_code error;
    // An error from exists() returns false without a log line; only a file that is plainly absent
    // is reported.
    if (!std::filesystem::exists(path, error))
    {
        if (!error)
            Log()->Log(kCategory, LogLevel::Warning, "Could not find scanner definition file: ", path);
        return loaded = false;
    }
    // Cleared before parsing, so a parse failure leaves an empty scanner with loaded false.
    Clear();
    loaded = false;

    Tree definition;
    try
    {
        definition = ReadDefinitionFile(path);
    }
    catch (const pt::ptree_error& e)
    {
        Log()->Log(kCategory, LogLevel::Error, " Caught exception while parsing json file ", path, ": ",
                   e.what());
        return false;
    }

    if (const Tree* version = Member(definition, "version"))
        definitionsVersion = version->data();
    if (const Tree* self = Member(definition, "self"))
    {
        // Nothing in the update manager reads it: a bad one costs a line, not the whole file.
        try
        {
            // Read with an empty defaults tree, so macros never apply to the self key.
            selfKey = ReadKey(*self, Tree());
        }
        catch (const pt::ptree_error& e)
        {
            Log()->Log(kCategory, LogLevel::Warning,
                       "Bad 'self' entry in scanner definition file: ", e.what());
        }
    }
    if (const Tree* macroList = Member(definition, "macros"))
    {
        // Every macro is stored before any entry is read; a repeated macro name keeps the last
        // body.
        for (const auto& [name, body] : *macroList)
            macros[name] = body;
    }

    const Tree* entries = Member(definition, "scanner");
    if (!entries)
    {
        // A file without "scanner" still ends with loaded true and no products.
        Log()->Log(kCategory, LogLevel::Error, "'scanner' node not found in scanner definition file: ",
                   pt::ptree_bad_path("No such node", Tree::path_type("scanner")).what());
    }
    else
    {
        try
        {
            // LoadEntry catches ptree errors itself, so only errors such as the unknown-macro
            // exception reach this handler.
            for (const auto& member : *entries)
                LoadEntry(member.second);
        }
        catch (...)
        {
            // Half a file, unsorted, would make later lookups wrong: hold nothing instead.
            Clear();
            throw;
        }
    }

    // Stable sorting keeps file order among equal keys, so Scan's lower_bound lands on the first
    // of any duplicates. Duplicates share one finder set, because finders is keyed by ProductKey
    // and AddRules appends to it.
    std::stable_sort(descriptions.begin(), descriptions.end(),
                     [](const ProductDescription& a, const ProductDescription& b) { return a.key < b.key; });
    // Only the first duplicate pair is logged, and both entries stay.
    auto duplicate = std::adjacent_find(descriptions.begin(), descriptions.end(),
                                        [](const ProductDescription& a, const ProductDescription& b)
                                        { return a.key == b.key; });
    if (duplicate != descriptions.end())
        Log()->Log(kCategory, LogLevel::Error, "Duplicate product in scanner file! ",
                   "sku: ", duplicate->key.sku, " type: ", duplicate->key.type);
    return loaded = true;
}

ProductKey Scanner::ReadKey(const Tree& entry, const Tree& defaults) const
{
    const Tree* id = EntryOrMacro(entry, defaults, "product_id");
    const Tree* sku = EntryOrMacro(entry, defaults, "sku");
    // Exactly one of the two must come from entry or macro together: an entry "sku" with a macro
    // "product_id" is rejected as well.
    if ((id != nullptr) == (sku != nullptr))
        throw pt::ptree_error("product requires product_id (int) OR sku (string).");
    std::string skuText;
    if (id)
    {
        // The number is turned back into text, so a product_id of 42 gives the sku "42"; text that
        // does not parse as an integer throws ptree_bad_data.
        const boost::optional<long long> number = id->get_value_optional<long long>();
        if (!number)
            throw pt::ptree_bad_data("product_id is not an integer: '" + id->data() + "'", id->data());
        skuText = std::to_string(*number);
    }
    else
    {
        skuText = sku->data();
    }
    const Tree* type = EntryOrMacro(entry, defaults, "type");
    return ProductKey(skuText, type ? type->data() : kDefaultType);
}

void Scanner::LoadEntry(const Tree& entry)
{
    // A static empty tree keeps defaults pointing at something valid for entries without a macro.
    static const Tree kNoDefaults;
    const Tree* macroName = Member(entry, "macro");
    const Tree* defaults = &kNoDefaults;
    // An empty "macro" value is treated as no macro.
    if (macroName && !macroName->data().empty())
    {
        auto macro = macros.find(macroName->data());
        if (macro == macros.end())
        {
            const std::string message = "Scanner definition file: Unknown macro " + macroName->data();
            Log()->Log(kCategory, LogLevel::Error, message);
            // Unlike other bad entries, an unknown macro aborts the whole load, and Load then
            // clears everything.
            VELMORA_THROW(message);
        }
        defaults = &macro->second;
    }

    try
    {
        // Key errors thrown here are caught below, which rejects the entry with a warning and lets
        // the others load.
        ProductDescription description(ReadKey(entry, *defaults), "", kNotInstalled, "");
        const Tree* name = EntryOrMacro(entry, *defaults, "name");
        // A name is required; without one the entry is rejected through the handler below.
        if (!name)
            throw pt::ptree_bad_path("No such node", Tree::path_type("name"));
        description.name = name->data();
        // Server checks default to on and the ARM patch check to off when neither entry nor macro
        // says otherwise.
        description.checkOnServer = EntryOrMacroBool(entry, *defaults, "get_resources", true);
        description.checkArmBuild = EntryOrMacroBool(entry, *defaults, "macARM_patch_needed", false);
        // Must come before the OptionText calls: placeholders other than the fixed four are looked
        // up in the definition, and <name> and <sku> need the fields already set.
        description.definition = MergedProperties(entry, *defaults);
        description.uninstallerCandidates =
            SplitCandidates(OptionText(entry, *defaults, "uninstaller", description));
        description.uninstallerMinVersion =
            OptionText(entry, *defaults, "uninstaller_min_version", description);
        description.detectedPath = OptionText(entry, *defaults, "prefs_path", description);
        description.SelectUninstaller();
        descriptions.push_back(description);

        // operator[] creates a set even when no rule follows, so HasFinders is true for every
        // accepted entry.
        VersionFinderSet& set = finders[description.key];
        // Platform rules are added first and are therefore tried before the generic ones.
        if (!platform.empty())
            AddRules(entry, *defaults, "rules_" + platform, description, set);
        AddRules(entry, *defaults, "rules", description, set);
        Log()->Log(kCategory, LogLevel::Info, set.Size(), " scan rules to find (", description.key.sku, ",",
                   description.name, ")");
    }
    catch (const pt::ptree_error& e)
    {
        // The warning gives the entry's own name only; a name that came from the macro shows as
        // empty.
        const Tree* ownName = Member(entry, "name");
        Log()->Log(kCategory, LogLevel::Warning, "Bad scanner definition for product '",
                   ownName ? ownName->data() : std::string(), "': ", e.what());
    }
}

std::string Scanner::OptionText(const Tree& entry, const Tree& defaults, const std::string& name,
                                const ProductDescription& description) const
{
    const Tree* option = EntryOrMacro(entry, defaults, name);
    if (!option)
        return {};
    // A per-platform object such as {"mac": "..."} yields its member for this platform; without
    // that member the object's own data, empty for a JSON object, is used.
    const Tree* forPlatform = Member(*option, platform);
    const std::string& text = forPlatform ? forPlatform->data() : option->data();
    // Folder macros expand before placeholders, so a "<pf64>" inside an inserted value stays as
    // written.
    return ExpandPlaceholders(ExpandFolderMacros(text), description);
}

void Scanner::AddRules(const Tree& entry, const Tree& defaults, const std::string& listName,
                       const ProductDescription& description, VersionFinderSet& set) const
{
    // A list in the entry replaces the macro's list whole; the two are never merged.
    const Tree* rules = EntryOrMacro(entry, defaults, listName);
    if (!rules)
        return;
    for (const auto& rule : *rules)
    {
        // The first member decides the kind; later ones are ignored.
        const std::string kind = rule.second.empty() ? std::string() : rule.second.front().first;
        if (kind == "file" || kind == "json")
        {
            // Placeholders first: the finder expands folder macros in what they produced.
            const std::string path = ExpandPlaceholders(rule.second.front().second.data(), description);
            if (kind == "file")
                set.Add(std::make_unique<FileVersionFinder>(path));
            else
                set.Add(std::make_unique<JsonVersionFinder>(path));
        }
        else if (kind == "regkey")
        {
            const std::optional<std::vector<std::string>> strings = RegKeyStrings(rule.second.front().second);
            if (!strings)
            {
                Log()->Log(kCategory, LogLevel::Warning,
                           "Missing a string in RegkeyVersionFinder definition in json '", kind, "'");
                continue;
            }
            // The third string is optional; two strings give an empty third.
            set.Add(std::make_unique<RegKeyVersionFinder>(Widen((*strings)[0]), Widen((*strings)[1]),
                                                          strings->size() == 3 ? Widen((*strings)[2])
                                                                               : std::wstring()));
        }
        else
        {
            // Unknown kinds are skipped with a warning, and the remaining rules still load.
            Log()->Log(kCategory, LogLevel::Warning, "Could not add Unknown Rule '", kind, "'");
        }
    }
}

// True for every key that LoadEntry accepted, even one with zero rules.
bool Scanner::HasFinders(const ProductKey& key) const
{
    return finders.count(key) != 0;
}

const VersionFinderSet* Scanner::FindersOf(const ProductKey& key) const
{
    auto it = finders.find(key);
    return it == finders.end() ? nullptr : &it->second;
}

ProductDescription Scanner::Scan(const ProductKey& key)
{
    Log()->Log(kCategory, LogLevel::Info, "Searching for (", key.sku, ", ", key.type, ")");
    // The binary search relies on the sort at the end of Load.
    const auto found =
        std::lower_bound(descriptions.begin(), descriptions.end(), key,
                         [](const ProductDescription& d, const ProductKey& k) { return d.key < k; });
    // An unknown key gets a fresh description with an empty name; nothing stored changes.
    if (found == descriptions.end() || found->key != key)
        return ProductDescription(key, "", kNotInstalled, "");

    // The stored description is updated in place, and it is reset first so that a description
    // without a finder set never keeps an earlier scan's result.
    found->installedVersion = kNotInstalled;
    auto set = finders.find(key);
    if (set != finders.end())
    {
        bool placeFound = false;
        // Only the version is used: a real version, "unknown", "not_installed" or "", as
        // VersionFinderSet leaves it.
        set->second.Find(found->installedVersion, placeFound);
        Log()->Log(kCategory, LogLevel::Info, "Searching for ", key.sku, ", Found ", found->name, "/",
                   found->installedVersion);
    }
    found->SelectUninstaller();
    return *found;
}

} // namespace Velmora::UpdateManager
