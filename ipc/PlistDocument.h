#pragma once

#include <rapidxml/rapidxml.hpp>

#include <string>

namespace Velmora::IPC
{

// A parsed XML property list (an application's or the helper's Info.plist) and its root
// dictionary: the first "dict" element inside the first top-level "plist" element. The document
// keeps the file's text, so node pointers stay valid as long as it lives and is not loaded again.
class PlistDocument
{
public:
    PlistDocument() = default;
    PlistDocument(const PlistDocument&) = delete;
    PlistDocument& operator=(const PlistDocument&) = delete;

    // Reads and parses the file, replacing what was loaded before. True when it was read and
    // parsed, even without a root dictionary. Nothing is thrown: a missing, unreadable, oversized
    // or malformed file, or one that is not a regular file, only leaves the root dictionary absent.
    bool Load(const std::string& path);

    bool HasRootDictionary() const { return root != nullptr; }

    // The node that follows the first "key" element of the root dictionary whose text is exactly
    // `key`; null without a root dictionary or such a key.
    const rapidxml::xml_node<>* ValueNode(const std::string& key) const;

    // The text of ValueNode(key) when it is a "string" element, otherwise `defaultValue`.
    std::string StringValue(const std::string& key, const std::string& defaultValue) const;

private:
    std::string buffer; // the parsed text: every name and value of the document points into it
    rapidxml::xml_document<> document;
    rapidxml::xml_node<>* root = nullptr;
};

// The normalised bundle version of a property list: "CFBundleVersion", else
// "CFBundleShortVersionString", as three or four decimal numbers joined by "." (for example
// "01.2..3" gives "1.2.3"), or "" when neither holds at least three readable numbers.
std::string BundleVersion(const PlistDocument& document);

} // namespace Velmora::IPC
