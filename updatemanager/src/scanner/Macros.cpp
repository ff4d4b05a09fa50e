/*
 * Expands angle-bracket macros in text. ExpandFolderMacros replaces four folder names with the
 * special folders that GetSpecialFolder gives, and ExpandPlaceholders replaces words with a
 * product description's name, key parts or definition properties. Both scan left to right, leave
 * unknown or unresolvable brackets as written, and resume after each inserted value, so that a
 * value is never expanded again.
 */
#include "updatemanager/src/scanner/Macros.h"

#include "basictools/Resources.h"

#include <optional>

namespace Velmora::UpdateManager
{

namespace
{

// The macro is matched with its brackets; a folder that cannot be found leaves the macro as
// written.
std::optional<std::string> FolderOfMacro(const std::string& macro)
{
    std::string folder;
    if (macro == "<pf86>")
        return GetSpecialFolder(kFolderProgramFilesX86, folder) ? std::optional(folder) : std::nullopt;
    if (macro == "<pf64>")
    {
        if (GetSpecialFolder(kFolderProgramFiles, folder))
            return folder;
        // The root's text is joined directly, so the result has a separator before "Program Files"
        // only when the root's text ends with one.
        if (GetSpecialFolder(kFolderRoot, folder))
            return folder + "Program Files";
        return std::nullopt;
    }
    if (macro == "<data>")
        return GetSpecialFolder(kFolderProgramData, folder) ? std::optional(folder) : std::nullopt;
    if (macro == "<user>")
        return GetSpecialFolder(kFolderHome, folder) ? std::optional(folder) : std::nullopt;
    return std::nullopt;
}

std::optional<std::string> PlaceholderValue(const std::string& word, const ProductDescription& description)
{
    if (word == "name")
        return description.name;
    if (word == "sku" || word == "product_id")
        return description.key.sku;
    if (word == "type")
        return description.key.type;
    // A word named twice in the properties is ambiguous: it stays as written.
    if (description.definition.count(word) == 1)
        return description.definition.find(word)->second.data();
    return std::nullopt;
}

} // namespace

std::string ExpandFolderMacros(const std::string& input)
{
    std::string text = input;
    std::size_t open = 0;
    while ((open = text.find('<', open)) != std::string::npos)
    {
        const std::size_t close = text.find('>', open);
        if (close == std::string::npos)
            break;
        const std::optional<std::string> folder = FolderOfMacro(text.substr(open, close - open + 1));
        if (!folder)
        {
            // Skipping only the '<' lets a macro nested after it still be found: in "<<pf86>", the
            // second '<' starts a match.
            ++open;
            continue;
        }
        text.replace(open, close - open + 1, *folder);
        // Resuming after the inserted folder keeps any '<' in a folder's own text from being
        // expanded.
        open += folder->size();
    }
    return text;
}

std::string ExpandPlaceholders(const std::string& input, const ProductDescription& description)
{
    std::string text = input;
    std::size_t open = 0;
    while ((open = text.find('<', open)) != std::string::npos)
    {
        const std::size_t close = text.find('>', open);
        if (close == std::string::npos)
            break;
        const std::optional<std::string> value =
            PlaceholderValue(text.substr(open + 1, close - open - 1), description);
        if (!value)
        {
            // Unlike the folder scan, this jumps past the '>', so "<<name>" stays as written: its
            // word is "<name", which matches nothing.
            open = close + 1;
            continue;
        }
        text.replace(open, close - open + 1, *value);
        open += value->size();
    }
    return text;
}

} // namespace Velmora::UpdateManager
