#pragma once

#include "platform/FileLock.h"
#include "updatemanager/src/Events.h"
#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/ResourcesClient.h"
#include "updatemanager/src/SSLContextInitializer.h"
#include "updatemanager/src/scanner/Scanner.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

class BackgroundDownloader;

// Where installers are downloaded. Shared by every user of the machine: the folder is created
// private (0700) and the downloader refuses it when someone else owns it or can write into it.
inline constexpr const char* kDefaultDownloadFolder = "/tmp/Velmora";
// A product's lock file in the download folder: its SKU followed by this.
inline constexpr const char* kLockFileExtension = ".lock";

// The overall fraction (0 to 1) of a download: the downloader's own progress for a single file;
// for a queue of component files, the finished items' sizes plus the running item's share of its
// size, over the queue's total size. The window shows this value; `Update` reports it.
double DownloadProgress(const BackgroundDownloader& downloader);

// The façade the updater window drives: one record per product, filled from its description, the
// resources server and the files on disk; downloads and install jobs started on request; every
// status change announced through the four event sources.
//
// Threads: every operation is called on one thread (the GUI message thread), and every event is
// fired synchronously on it. Downloads run on their downloader's task thread and install jobs on
// the install thread; their results are only observed by polling in `Update` and
// `ProcessInstallResults`. A record handed to the install thread ("install in progress") is not
// touched here until it comes back.
//
// Downloads are never queued one at a time: the queue-mode argument of the constructor is
// accepted and ignored, and no product is ever "waiting for other downloads".
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>,
                      private Poco::Velmora::SSLContextInitializer
{
public:
    // Bits of LaunchDownload's flags.
    static constexpr uint32_t kForceDownload = 1; // drop any earlier download and fetch anyway
    // Bits 1 and 2 only concern queued downloads, which this manager does not do.

    UpdateManager(const std::string& definitionSource, const std::string& serverHost,
                  const std::string& platform, int queueMode);
    // Stops the install thread (after its running job), then stops every download.
    ~UpdateManager() override;

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // manager.AddListener(listener) picks the source by the listener's event type.
    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<InstallFinishedEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;
    using EventSource<InstallFinishedEvent>::RemoveListener;

    // Extra header sent with every description request. An entry already present is kept.
    void AddRequestHeader(const std::string& name, const std::string& value);
    const ResourceRequestHeaders& RequestHeaders() const { return requestHeaders; }

    // Registers (or updates) one product, asks the server about it and evaluates it.
    void AddProduct(const ProductDescription& description);
    // Merges the descriptions into the records and asks the server about them.
    void ProcessProductInfo(const std::vector<ProductDescription>& descriptions);
    // Re-evaluates one product from scratch; false when it is unknown.
    bool RefreshProduct(const ProductKey& key);
    // Throws std::out_of_range when the product is unknown. The reference stays valid for the
    // manager's lifetime.
    ProductRecord& GetProduct(const ProductKey& key);
    const ProductRecord& GetProduct(const ProductKey& key) const;

    // Starts (or resumes) the product's download when its status calls for it, or always with
    // kForceDownload, which first deletes any earlier download. Fires no event. Refused while the
    // install thread holds the record.
    bool LaunchDownload(const ProductKey& key, uint32_t flags);
    // Pauses the product's download and waits for its task to end.
    bool StopDownload(const ProductKey& key);
    // Stops the download and deletes the downloaded files with their confirm files. False, with
    // the reasons logged, when the product is unknown, the install thread holds the record or a
    // file could not be deleted.
    bool CancelDownload(const ProductKey& key);
    // Asks for the install of an available installer; the next `Update` hands it to the install
    // thread. An empty extractDir means the product's installDir.
    bool LaunchInstall(const ProductKey& key, bool silent, const std::string& requestText,
                       const std::string& extractDir);

    // One step of the status machine for every product.
    void Update();
    // Reports the install jobs the install thread has finished.
    void ProcessInstallResults();

    // Takes the product's lock, a file in the download folder (created when missing, as for a
    // download) locked with flock, so that a second updater of the same product cannot delete or
    // rewrite the files of this one's download and install. Held until the manager is destroyed.
    // False, with one error line, when another process holds it or it cannot be taken.
    bool LockProduct(const ProductKey& key);
    // downloadFolder / (the SKU, other than letters, digits, "-", "_" and "." written as %XX) + ".lock".
    std::string LockPathFor(const ProductKey& key) const;

    // The overall download progress of the product (0 when it is unknown).
    double GetDownloadProgress(const ProductKey& key) const;

    const std::string& DownloadFolder() const { return downloadFolder; }
    // Test seam, never called by the program: downloads go below `folder` instead of
    // kDefaultDownloadFolder. Only products registered afterwards use it.
    void SetDownloadFolderForTesting(const std::string& folder) { downloadFolder = folder; }

protected:
    // Evaluates the records of [first, last) (in key order), then logs the whole product table at
    // debug level and fires ProductListChangedEvent, also for an empty range.
    void RefreshRecords(ProductMap::iterator first, ProductMap::iterator last);
    // Rebuilds the record's installer components from the server's list and the info files.
    void ReadComponentInfo(ProductRecord& record);
    // downloadFolder / (the URL's text after its last "/").
    std::string DownloadPathFor(const std::string& url) const;

private:
    using EventSource<ProductListChangedEvent>::Fire;
    using EventSource<ProductChangedEvent>::Fire;
    using EventSource<DownloadProgressEvent>::Fire;
    using EventSource<InstallFinishedEvent>::Fire;

    ProductMap::iterator Find(const ProductKey& key) { return products.find(key); }
    void LogProductTable();
    // Creates the folder (one level, private) when missing and its parent exists; false with the
    // "Can't create download dir" line when that fails.
    bool CreateDownloadFolder(const std::filesystem::path& folder);
    void OnDownloadInProgress(ProductRecord& record);
    bool WriteConfirmFiles(ProductRecord& record);

    // Released after the records, whose downloads have stopped by then.
    std::map<ProductKey, std::unique_ptr<Platform::FileLock>> locks;
    Scanner scanner;
    std::string serverHost;
    ResourceRequestHeaders requestHeaders;
    ProductMap products;
    std::string platform;
    std::string downloadFolder;
};

} // namespace Velmora::UpdateManager
