#include "updatemanager/src/scanner/Scanner.h"

#include "basictools/CLog.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* NotInstalled = "not_installed";

} // namespace

Scanner::Scanner(const std::string& definitionSource, const std::string& platform) : platform(platform)
{
    if (!definitionSource.empty())
        loaded = Load(definitionSource);
}

bool Scanner::Load(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error))
    {
        if (!error)
            CLog::GetInstance()->Log("update_manager", LogLevel::Warning,
                                     "Could not find scanner definition file: ", path);
        return false;
    }
    descriptions.clear();
    selfKey = ProductKey();
    definitionsVersion.clear();
    // Reading definition files comes with the version finders; until then a file holds no product.
    CLog::GetInstance()->Log("update_manager", LogLevel::Error,
                             "Scanner definition files are not supported yet: ", path);
    return false;
}

bool Scanner::HasFinders(const ProductKey&) const
{
    // No finder set exists without a loaded definition file.
    return false;
}

ProductDescription Scanner::Scan(const ProductKey& key)
{
    CLog::GetInstance()->Log("update_manager", LogLevel::Info, "Searching for (", key.sku, ", ", key.type,
                             ")");
    const auto found =
        std::lower_bound(descriptions.begin(), descriptions.end(), key,
                         [](const ProductDescription& d, const ProductKey& k) { return d.key < k; });
    if (found == descriptions.end() || found->key != key)
        return ProductDescription(key, "", NotInstalled, "");

    found->installedVersion = NotInstalled;
    found->SelectUninstaller();
    return *found;
}

} // namespace Velmora::UpdateManager
