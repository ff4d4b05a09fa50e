/*
 * Holds what is known about a product before the server is asked, and picks its uninstaller.
 * SelectUninstaller sets uninstallerIndex and uninstallerFound from the candidate list and the
 * installed version. SelectedUninstaller reads the index back, so it shows the result of the last
 * selection.
 */
#include "updatemanager/src/ProductDescription.h"

#include "updatemanager/src/scanner/DottedVersion.h"

#include <filesystem>
#include <system_error>

namespace Velmora::UpdateManager
{

ProductDescription::ProductDescription(ProductKey key, std::string name, std::string installedVersion,
                                       std::string installDir)
    : key(std::move(key)), name(std::move(name)), installedVersion(std::move(installedVersion)),
      installDir(std::move(installDir))
{
}

void ProductDescription::SelectUninstaller()
{
    // The index is reset first, so every early return leaves it at 0.
    uninstallerIndex = 0;
    if (uninstallerCandidates.empty())
    {
        uninstallerFound = false;
        return;
    }
    // An old installation may not understand a newer uninstaller.
    if (!uninstallerMinVersion.empty() &&
        DottedVersion(installedVersion) < DottedVersion(uninstallerMinVersion))
    {
        // Example: installed "1.9" with minimum "2.0" compares below, so no candidate is looked
        // at, even one that exists.
        uninstallerFound = false;
        return;
    }
    for (size_t i = 0; i < uninstallerCandidates.size(); ++i)
    {
        std::error_code error;
        // With an error_code, a file-system error counts as "not there" instead of throwing. The
        // flag is overwritten on each pass, so it ends false when no candidate exists.
        uninstallerFound = std::filesystem::exists(uninstallerCandidates[i], error);
        if (uninstallerFound)
        {
            uninstallerIndex = i;
            return;
        }
    }
}

std::string ProductDescription::SelectedUninstaller() const
{
    if (uninstallerCandidates.empty())
        return {};
    // An index past the end, for example one set directly, falls back to the first candidate.
    if (uninstallerIndex >= uninstallerCandidates.size())
        return uninstallerCandidates.front();
    return uninstallerCandidates[uninstallerIndex];
}

void ProductDescription::AssignFrom(const ProductDescription& other)
{
    // Skips self-assignment.
    if (this != &other)
        *this = other;
}

} // namespace Velmora::UpdateManager
