// Arbitrary bytes as a resources server reply: every description under "resources" is applied to
// a fresh record named after it. Descriptions may be refused; nothing may crash, hang or leak.
// The document's top-level "definition" stands in for the product's scanner definition entry, so
// the 64-bit rule sees arbitrary flags too.
#include "updatemanager/src/HttpTransfer.h"
#include "updatemanager/src/ResourcesClient.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace Velmora::UpdateManager;

namespace
{
// Release notes are written below this folder only. A plain array, so that it is still there when
// the exit handler removes the folder.
char sandboxName[] = "/tmp/add_resource_server_info_fuzz-XXXXXX";

std::string ResourcesFolder()
{
    static bool made = []
    {
        if (!mkdtemp(sandboxName))
            std::abort();
        std::atexit(
            []
            {
                std::error_code ignored;
                std::filesystem::remove_all(sandboxName, ignored);
            });
        return true;
    }();
    (void)made;
    return std::string(sandboxName) + "/";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string resources = ResourcesFolder();
    boost::property_tree::ptree reply;
    if (!HttpTransfer::ParseJson(std::string(reinterpret_cast<const char*>(data), size), reply))
        return 0;

    auto list = reply.get_child_optional("resources");
    if (!list)
        return 0;
    const auto definition = reply.get_child("definition", boost::property_tree::ptree());
    for (const auto& [key, description] : *list)
    {
        // Record keys come from the command line, never from the server, so the notes file name
        // built from one is trusted; an input SKU with a "/" gets no notes folder here.
        std::string sku =
            description.get<std::string>("product_sku", description.get<std::string>("product_id", ""));
        ProductRecord record;
        record.key = ProductKey(sku, "soft");
        record.name = key.empty() ? "" : "Fuzzed";
        record.definition = definition;
        bool unsafeName = sku.find('/') != std::string::npos || sku.find('\0') != std::string::npos;
        AddResourceServerInfo(record, description, unsafeName ? std::string() : resources);
    }
    return 0;
}
