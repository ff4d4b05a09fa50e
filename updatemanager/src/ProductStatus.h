#pragma once

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager
{

// Where a product (or one of its components) stands. The numbers appear in logs and dumps and
// must not change.
enum class ProductStatus : uint32_t
{
    Unknown = 0,
    UpToDate = 1,
    UpdateNeeded = 2,
    WaitingForOtherDownloads = 3,
    DownloadInProgress = 4,
    DownloadPaused = 5,
    DownloadInterrupted = 6,
    DownloadError = 7,
    InstallerAvailable = 8,
    InstallerStart = 9,
    InstallInProgress = 10,
    InstallComplete = 11,
    UninstallerStart = 12,
    UninstallInProgress = 13,
    UninstallComplete = 14,
    Error = 15,
};

// "unknown", "up-to-date", ... as logs show them; "<error state unknown>" for any other value.
std::string StatusText(ProductStatus status);

} // namespace Velmora::UpdateManager
