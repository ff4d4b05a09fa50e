// Loads arbitrary bytes as a property list and reads its bundle version: the file may be refused,
// nothing may crash. A document that loads must not nest deeper than the reader's bound, which
// shows that the nesting check sees at least as much nesting as the parser does.
#include "fuzz/FuzzSandbox.h"
#include "ipc/PlistDocument.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// The reader's bound on open elements, plus the empty element that may sit at the deepest level.
constexpr std::size_t kMaxElementDepth = 256 + 1;

std::size_t ElementDepth(const rapidxml::xml_node<>* top)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const rapidxml::xml_node<>*, std::size_t>> pending;
    for (auto* node = top; node; node = node->next_sibling())
        pending.emplace_back(node, 1);
    while (!pending.empty())
    {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->type() != rapidxml::node_element)
            continue;
        if (depth > deepest)
            deepest = depth;
        for (auto* child = node->first_node(); child; child = child->next_sibling())
            pending.emplace_back(child, depth + 1);
    }
    return deepest;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = FuzzInputFile(data, size);
    Velmora::IPC::PlistDocument document;
    if (!document.Load(path))
        return 0;
    (void)Velmora::IPC::BundleVersion(document);
    (void)document.StringValue("CFBundleShortVersionString", "none");

    // The same text as the reader parsed it (lines joined), parsed again to measure its depth.
    std::string text;
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] != '\n')
            text += static_cast<char>(data[i]);
    }
    rapidxml::xml_document<> parsed;
    parsed.parse<0>(text.data());
    if (ElementDepth(parsed.first_node()) > kMaxElementDepth)
        std::abort();
    return 0;
}
