/*
 * Works out an install record's status from its versions and the files on disk, and copies
 * records. Assign fills the record and calls UpdateStatus. UpdateStatus compares the dotted
 * versions first. When an update is called for, it looks at either the single installer file or
 * each needed component's file, each with its confirm file. It then checks the confirm files, or
 * records a partial size and a paused or update-needed status. ComponentMode decides between the
 * single-file and component paths at each of those steps.
 */
#include "updatemanager/src/Installer.h"

#include "basictools/CLog.h"
#include "updatemanager/src/ConfirmFile.h"
#include "updatemanager/src/scanner/DottedVersion.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

void LogFileCheckFailure(const std::error_code& error)
{
    CLog::GetInstance()->Log("update_manager", LogLevel::Warning, "Failed to check file existence. (",
                             error.message(), ")");
}

// Whether a file exists at path; a status that cannot be read is logged and counts as absent.
bool FileExists(const std::string& path)
{
    // Uses the non-throwing overload, so a permission or I/O error is logged and counts as absent
    // instead of escaping into a status update.
    std::error_code error;
    const bool exists = fs::exists(path, error);
    if (error)
    {
        LogFileCheckFailure(error);
        return false;
    }
    return exists;
}

} // namespace

void InstallerComponent::UpdateStatus()
{
    // Versions are compared as plain texts, so "1.0" against "1.0.0" differs and gives "update
    // needed" when url and path are set.
    if (installedVersion == latestVersion)
        status = ProductStatus::UpToDate;
    else if (!url.empty() && !path.empty())
        status = ProductStatus::UpdateNeeded;
    else
        status = ProductStatus::Unknown;
}

// The atomic status and progress cannot be copied directly, so they are read through Status() and
// Progress() with acquire ordering.
Installer::Installer(const Installer& other)
    : valid(other.valid), key(other.key), downloadUrl(other.downloadUrl), installerPath(other.installerPath),
      uninstallerPath(other.uninstallerPath), partialSize(other.partialSize), status(other.Status()),
      silent(other.silent), requestText(other.requestText), extractDir(other.extractDir),
      progress(other.Progress()), components(other.components), descriptionTrusted(other.descriptionTrusted),
      expectedChecksums(other.expectedChecksums)
{
}

Installer& Installer::operator=(const Installer& other)
{
    // Self-assignment returns early so that the containers are not assigned onto themselves.
    if (this == &other)
        return *this;
    valid = other.valid;
    key = other.key;
    downloadUrl = other.downloadUrl;
    installerPath = other.installerPath;
    uninstallerPath = other.uninstallerPath;
    partialSize = other.partialSize;
    SetStatus(other.Status());
    silent = other.silent;
    requestText = other.requestText;
    extractDir = other.extractDir;
    SetProgress(other.Progress());
    components = other.components;
    descriptionTrusted = other.descriptionTrusted;
    expectedChecksums = other.expectedChecksums;
    return *this;
}

void Installer::Assign(const ProductKey& productKey, const std::string& url, const std::string& path,
                       const std::string& uninstaller, ProductStatus initialStatus,
                       const std::string& installedVersion, const std::string& latestVersion)
{
    key = productKey;
    downloadUrl = url;
    installerPath = path;
    uninstallerPath = uninstaller;
    // Set before UpdateStatus so that an initial "download in progress" survives: UpdateStatus
    // leaves that status untouched.
    SetStatus(initialStatus);
    partialSize = 0;
    UpdateStatus(installedVersion, latestVersion);
    valid = true;
}

void Installer::AddComponent(const std::string& url, const std::string& path,
                             const std::string& installedVersion, const std::string& latestVersion,
                             ProductStatus componentStatus, bool sharedInfo)
{
    components.push_back(
        InstallerComponent{url, path, componentStatus, installedVersion, latestVersion, sharedInfo});
    // Overwrites the componentStatus just passed in: the stored status always ends up
    // "up-to-date", "update needed" or "unknown".
    components.back().UpdateStatus();
}

bool Installer::UsesComponents() const
{
    return ComponentMode();
}

bool Installer::ComponentMode() const
{
    // A non-silent install always takes the full installer, whatever the components say.
    if (!silent || components.empty())
        return false;
    for (const InstallerComponent& component : components)
    {
        if (component.url.empty())
        {
            CLog::GetInstance()->Log("install", LogLevel::Error,
                                     "Some of the components have empty download URL");
            return false;
        }
    }
    // When every component needs something, the product's full installer is the better download.
    return std::any_of(components.begin(), components.end(),
                       [](const InstallerComponent& component)
                       {
                           // For example, statuses {up-to-date, update needed, update needed} give
                           // component mode, while three "update needed" give the full installer.
                           return component.status != ProductStatus::InstallerAvailable &&
                                  component.status != ProductStatus::UpdateNeeded;
                       });
}

std::string Installer::ConfirmPath() const
{
    return ConfirmPathOf(installerPath);
}

void Installer::UpdateStatus(const std::string& installedVersion, const std::string& latestVersion)
{
    partialSize = 0;
    // A running download owns the status until the update manager sees it end.
    if (Status() == ProductStatus::DownloadInProgress)
        return;

    const uint64_t latest = DottedVersion(latestVersion);
    // A latest version that yields 0 makes the status "unknown" rather than comparing against it.
    if (latest == 0)
    {
        SetStatus(ProductStatus::Unknown);
        return;
    }
    if (DottedVersion(installedVersion) >= latest)
    {
        SetStatus(ProductStatus::UpToDate);
        return;
    }

    // The component path also refreshes every component's status before looking at files.
    const DownloadOnDisk download = ComponentMode() ? ComponentDownloadsOnDisk() : InstallerDownloadOnDisk();
    if (!download.present)
    {
        SetStatus(ProductStatus::UpdateNeeded);
        return;
    }
    // Both must hold: a confirm file only counts once CheckConfirmFile accepts it, and
    // ConfirmFilesPass runs only when every needed file already has one.
    if (download.confirmed && ConfirmFilesPass())
    {
        SetStatus(ProductStatus::InstallerAvailable);
        return;
    }
    // Reached when some of the download is present but is not confirmed or fails its check.
    SetIncompleteStatus(download.presentTotal);
}

Installer::DownloadOnDisk Installer::InstallerDownloadOnDisk() const
{
    DownloadOnDisk download;
    download.present = FileExists(installerPath);
    download.confirmed = download.present && FileExists(ConfirmPath());
    return download;
}

Installer::DownloadOnDisk Installer::ComponentDownloadsOnDisk()
{
    for (InstallerComponent& component : components)
        component.UpdateStatus();
    // A component download counts as confirmed only when every needed component has its file
    // and its confirm file: installing a part of an update would leave the product mixed.
    DownloadOnDisk download;
    bool allConfirmed = true;
    bool anyNeeded = false;
    for (const InstallerComponent& component : components)
    {
        if (component.status != ProductStatus::UpdateNeeded)
            continue;
        anyNeeded = true;
        std::error_code error;
        // Only components needing an update are looked at; a missing or unreadable file marks the
        // set unconfirmed without counting any bytes.
        const bool exists = fs::exists(component.path, error);
        if (error)
            LogFileCheckFailure(error);
        if (error || !exists)
        {
            allConfirmed = false;
            continue;
        }
        const uintmax_t size = fs::file_size(component.path, error);
        if (error)
        {
            LogFileCheckFailure(error);
            allConfirmed = false;
            continue;
        }
        download.present = true;
        // For example, two needed files of 100 and 50 bytes, one without its confirm file, give
        // present, unconfirmed and a total of 150, which SetIncompleteStatus stores as
        // partialSize.
        download.presentTotal += static_cast<int64_t>(size);
        if (!FileExists(ConfirmPathOf(component.path)))
            allConfirmed = false;
    }
    // With no component needing an update, nothing is present or confirmed, so UpdateStatus falls
    // back to "update needed".
    download.confirmed = anyNeeded && allConfirmed;
    return download;
}

bool Installer::ConfirmFilesPass()
{
    if (!ComponentMode())
        return CheckConfirmFile(installerPath, ConfirmPath());
    bool allPassed = true;
    for (InstallerComponent& component : components)
    {
        if (component.status != ProductStatus::UpdateNeeded)
            continue;
        // Components that pass are marked "installer available" even when another fails, while the
        // overall result turns false.
        if (CheckConfirmFile(component.path, ConfirmPathOf(component.path)))
            component.status = ProductStatus::InstallerAvailable;
        else
            allPassed = false;
    }
    return allPassed;
}

void Installer::SetIncompleteStatus(int64_t componentBytesPresent)
{
    // The download is incomplete: say whether it can be resumed.
    bool resumable = true;
    if (ComponentMode())
    {
        partialSize = componentBytesPresent;
        // A component in any other status, such as "unknown", makes the download not resumable,
        // and the record goes back to "update needed".
        resumable = std::all_of(components.begin(), components.end(),
                                [](const InstallerComponent& component)
                                {
                                    return component.status == ProductStatus::UpToDate ||
                                           component.status == ProductStatus::InstallerAvailable ||
                                           component.status == ProductStatus::UpdateNeeded;
                                });
    }
    else
    {
        std::error_code error;
        const uintmax_t size = fs::file_size(installerPath, error);
        // An unreadable size resumes from 0 rather than failing the update.
        partialSize = error ? 0 : static_cast<int64_t>(size);
    }

    // An "interrupted" status is kept as it is rather than replaced by "paused".
    if (!resumable)
        SetStatus(ProductStatus::UpdateNeeded);
    else if (Status() != ProductStatus::DownloadInterrupted)
        SetStatus(ProductStatus::DownloadPaused);
}

} // namespace Velmora::UpdateManager
