#pragma once

#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductStatus.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// One component file of a product delivered in parts.
struct InstallerComponent
{
    std::string url;  // an empty URL makes the whole component list unusable
    std::string path; // local path of the downloaded file
    ProductStatus status = ProductStatus::Unknown;
    std::string installedVersion;
    std::string latestVersion;
    bool sharedInfo = false; // the info file came from the shared folder; kept for the owner

    // "up-to-date" when both versions are equal texts, else "update needed" when the component can
    // be downloaded, else "unknown".
    void UpdateStatus();
};

// The install record of one product: where its installer lies, how to uninstall it, and which
// download or install status it is in.
//
// Threads: everything runs on the update manager's thread, except while the record is "install in
// progress" or "uninstall in progress": then only the install thread changes it, and it writes the
// status with release ordering (SetStatus). Status() reads with acquire ordering on any thread.
// The window shows the progress while the job runs, so progress is atomic as well.
class Installer
{
public:
    Installer() = default;
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer() = default;

    // Fills the record, evaluates its status, and marks it valid.
    void Assign(const ProductKey& key, const std::string& downloadUrl, const std::string& installerPath,
                const std::string& uninstallerPath, ProductStatus status, const std::string& installedVersion,
                const std::string& latestVersion);

    // Recomputes status and partialSize from the two versions and the files on disk. Leaves a
    // running download ("download in progress") alone. Not for records being (un)installed.
    void UpdateStatus(const std::string& installedVersion, const std::string& latestVersion);

    void AddComponent(const std::string& url, const std::string& path, const std::string& installedVersion,
                      const std::string& latestVersion, ProductStatus status, bool sharedInfo);

    // True when a silent install should install only the components that need it: every component
    // has a URL and some component is neither "installer available" nor "update needed".
    bool UsesComponents() const;

    // installerPath + ".confirm".
    std::string ConfirmPath() const;

    bool IsValid() const { return valid; }
    const ProductKey& Key() const { return key; }
    const std::string& DownloadUrl() const { return downloadUrl; }
    const std::string& InstallerPath() const { return installerPath; }
    const std::string& UninstallerPath() const { return uninstallerPath; }
    int64_t PartialSize() const { return partialSize; }
    ProductStatus Status() const { return status.load(std::memory_order_acquire); }
    bool IsSilent() const { return silent; }
    const std::string& RequestText() const { return requestText; }
    const std::string& ExtractDir() const { return extractDir; }
    double Progress() const { return progress.load(std::memory_order_acquire); }
    const std::vector<InstallerComponent>& Components() const { return components; }
    // The owner rebuilds the list and the install jobs move the components' statuses.
    std::vector<InstallerComponent>& Components() { return components; }

    void SetStatus(ProductStatus value) { status.store(value, std::memory_order_release); }
    void SetSilent(bool value) { silent = value; }
    void SetRequestText(const std::string& value) { requestText = value; }
    void SetExtractDir(const std::string& value) { extractDir = value; }
    void SetProgress(double value) { progress.store(value, std::memory_order_release); }
    // What the release description vouches for, noted when an install is handed to the install
    // thread: whether the description came from a trusted source, and the MD5 it gives for each
    // file (installer or component) by local path. A silent install as root needs both.
    void SetSource(bool trustedDescription, std::map<std::string, std::string> checksumsByPath)
    {
        descriptionTrusted = trustedDescription;
        expectedChecksums = std::move(checksumsByPath);
    }
    bool HasTrustedDescription() const { return descriptionTrusted; }
    // "" when the description gives none for the file.
    std::string ExpectedChecksum(const std::string& path) const
    {
        auto found = expectedChecksums.find(path);
        return found == expectedChecksums.end() ? std::string() : found->second;
    }
    void SetDownload(const std::string& url, const std::string& path)
    {
        downloadUrl = url;
        installerPath = path;
    }

private:
    bool ComponentMode() const;

    // The steps of UpdateStatus once an update is called for.
    struct DownloadOnDisk
    {
        bool present = false;     // some of the download is on disk
        bool confirmed = false;   // and every file of it has its confirm file
        int64_t presentTotal = 0; // bytes of the component files present
    };
    DownloadOnDisk InstallerDownloadOnDisk() const;
    DownloadOnDisk ComponentDownloadsOnDisk();
    // Checks the confirm files (stale ones are deleted); marks the components that pass.
    bool ConfirmFilesPass();
    // Paused (or still interrupted) when the download can be resumed, otherwise update needed.
    void SetIncompleteStatus(int64_t componentBytesPresent);

    bool valid = false;
    ProductKey key;
    std::string downloadUrl;
    std::string installerPath;
    std::string uninstallerPath; // may already be enclosed in double quotes
    int64_t partialSize = 0;     // bytes of an unconfirmed download on disk: the resume point
    std::atomic<ProductStatus> status{ProductStatus::Error};
    bool silent = false;
    std::string requestText;
    std::string extractDir;             // empty: the archive's own folder
    std::atomic<double> progress{-1.0}; // -1.0: unknown
    std::vector<InstallerComponent> components;
    bool descriptionTrusted = false;
    std::map<std::string, std::string> expectedChecksums;
};

} // namespace Velmora::UpdateManager
