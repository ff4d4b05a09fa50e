/*
 * Keeps the updater's product records and moves each one through download and install.
 * ProcessProductInfo merges scanned descriptions into the records and asks the resources server
 * about the marked ones, asking again for ARM builds when running translated. RefreshRecords then
 * creates or updates each record's Installer. LaunchDownload and LaunchInstall only start a
 * download or mark a record. Update, called repeatedly, turns downloader states into statuses,
 * writes confirm files and hands InstallerStart records to the install thread;
 * ProcessInstallResults takes finished jobs back. Records held by the install thread are left
 * alone throughout, and a per-product lock file in the download folder keeps a second updater out.
 */
#include "updatemanager/src/UpdateManager.h"

#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "basictools/LogText.h"
#include "basictools/Resources.h"
#include "platform/SafeFile.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/ConfirmFile.h"
#include "updatemanager/src/InstallOperations.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/Installer.h"
#include "updatemanager/src/ProductStatus.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kCategory = "update_manager";

// Asked as well, for products that want it, when this Intel build runs translated on ARM.
constexpr const char* kArmPlatform = "macARM";

// Component info files: "<folder>/Install/<kind>.info", beside the product or in the machine's
// shared folder "<program data>/Velmora/Shared".
constexpr const char* kComponentInfoFolder = "Install";
constexpr const char* kComponentInfoExtension = ".info";
constexpr const char* kSharedFolderCompany = "Velmora";
constexpr const char* kSharedFolderName = "Shared";

// Only its owner may write into a freshly created download folder.
constexpr unsigned kDownloadFolderMode = 0700;

CLog* Log()
{
    return CLog::GetInstance();
}

// Sizes come from the server as unsigned numbers; the downloader counts in signed ones. A size
// beyond what a file can hold is clamped instead of turning negative.
int64_t SignedSize(uint64_t size)
{
    // Example: a server size of 2^64-1 gives INT64_MAX; any size up to INT64_MAX passes unchanged.
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(size, kMax));
}

// Returns a reference to a static empty string when the index is past the end, so a short checksum
// or extension list yields empty values.
const std::string& ItemOrEmpty(const std::vector<std::string>& list, std::size_t index)
{
    static const std::string empty;
    return index < list.size() ? list[index] : empty;
}

// The second line of a component info file without its carriage returns; "" when the file or the
// line is missing.
std::string ReadInstalledComponentText(const std::string& path)
{
    // The first line is read and dropped; the result is the second line. For example,
    // "name\r\n2.4.1\r\n" gives "2.4.1".
    std::ifstream in(path);
    if (!in.is_open())
        return {};
    std::string line;
    std::getline(in, line);
    if (!std::getline(in, line))
        return {};
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    return line;
}

// Any error while checking counts as absent; nothing is thrown.
bool FileExists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

// While the install thread holds the record, nothing here may touch it.
bool HeldByInstallThread(const Installer& installer)
{
    ProductStatus status = installer.Status();
    return status == ProductStatus::InstallInProgress || status == ProductStatus::UninstallInProgress;
}

// Statuses in which a download or install is working on the product's current installer file;
// RefreshRecords keeps that file's path unchanged while one of them holds.
bool IsDownloadOrInstallUnderWay(ProductStatus status)
{
    switch (status)
    {
    case ProductStatus::DownloadInProgress:
    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
    case ProductStatus::InstallerStart:
    case ProductStatus::InstallInProgress:
        return true;
    default:
        return false;
    }
}

// Statuses from which LaunchDownload may start without the force flag.
bool CallsForDownload(ProductStatus status)
{
    switch (status)
    {
    case ProductStatus::UpdateNeeded:
    case ProductStatus::WaitingForOtherDownloads:
    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
    case ProductStatus::DownloadError:
        return true;
    default:
        return false;
    }
}

// Hands the install job what the release description vouches for (its source and checksums), as
// the record stands when the job starts.
void NoteInstallSource(ProductRecord& record)
{
    // The installer file maps to the release checksum. Each component path maps to the checksum of
    // the server component with the same URL; a component with no such entry gets none. Because
    // emplace is used, a path already in the map keeps its first checksum.
    Installer& installer = record.installer;
    std::map<std::string, std::string> checksums{{installer.InstallerPath(), record.installerChecksum}};
    for (const InstallerComponent& component : installer.Components())
    {
        auto server = std::find_if(record.components.begin(), record.components.end(),
                                   [&](const ServerComponent& c) { return c.permalink == component.url; });
        if (server != record.components.end())
            checksums.emplace(component.path, server->checksum);
    }
    installer.SetSource(record.descriptionTrusted, std::move(checksums));
}

} // namespace

// Progress of the whole queue: sizes of the finished items plus the current item's fraction,
// divided by the total. Example: sizes 100 and 300, total 400, index 1 at 0.5 gives (100 + 300 ×
// 0.5) / 400 = 0.625. With no current index or no known total, the downloader's own fraction is
// returned.
double DownloadProgress(const BackgroundDownloader& downloader)
{
    const double progress = downloader.GetProgress();
    const int32_t index = downloader.GetIndex();
    if (index < 0)
        return progress;
    const int64_t total = downloader.GetTotalSize();
    if (total <= 0)
        return progress;
    const std::vector<BackgroundDownloader::Data>& queue = downloader.GetQueue();
    const auto current = static_cast<std::size_t>(index);
    double done = 0.0;
    for (std::size_t i = 0; i < current && i < queue.size(); ++i)
        done += static_cast<double>(queue[i].size);
    if (current < queue.size())
        done += static_cast<double>(queue[current].size) * progress;
    return done / static_cast<double>(total);
}

// The queue mode is accepted and ignored; the download folder starts as kDefaultDownloadFolder.
UpdateManager::UpdateManager(const std::string& definitionSource, const std::string& serverHost_,
                             const std::string& platform_, int /*queueMode: downloads are never queued*/)
    : scanner(definitionSource, platform_), serverHost(serverHost_), platform(platform_)
{
    Log()->Log(kCategory, LogLevel::Info, " Initialize UpdateManager");
    downloadFolder = kDefaultDownloadFolder;
}

UpdateManager::~UpdateManager()
{
    Log()->Log(kCategory, LogLevel::Info, " Terminate UpdateManager");
    // The worker may hold one of our records: it must be gone before the records are.
    InstallThread::DestroyInstance();
}

// Creates the folder with mode 0700 only when the path is not empty, does not exist yet and has a
// directory as parent; otherwise returns true without creating anything. EEXIST means something
// appeared at the path between the check and the creation. A filesystem error thrown by the checks
// is logged and answers false.
bool UpdateManager::CreateDownloadFolder(const fs::path& folder)
{
    try
    {
        if (!folder.empty() && !fs::exists(folder) && fs::is_directory(folder.parent_path()))
        {
            int makeError = 0;
            const std::string problem =
                Platform::MakePrivateFolder(folder.string(), kDownloadFolderMode, &makeError);
            if (makeError == EEXIST)
            {
                Log()->Log(kCategory, LogLevel::Error, "Can't create download dir '",
                           QuotedPath(folder.string()), "'.");
                return false;
            }
            if (!problem.empty())
            {
                Log()->Log(kCategory, LogLevel::Error, "Can't create download dir '",
                           QuotedPath(folder.string()), "': ", problem);
                return false;
            }
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Log()->Log(kCategory, LogLevel::Error, "Can't create download dir '", QuotedPath(folder.string()),
                   "': ", e.what());
        return false;
    }
    return true;
}

std::string UpdateManager::LockPathFor(const ProductKey& key) const
{
    // The SKU comes from the command line: anything but a plain name character is written as %XX,
    // so that the name stays one file of the download folder.
    static const char* const kHex = "0123456789ABCDEF";
    // Example: SKU "Pro Suite/2" gives "Pro%20Suite%2F2" followed by kLockFileExtension. Each byte
    // of a multi-byte character is escaped separately.
    std::string name;
    for (unsigned char c : key.sku)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.')
            name += static_cast<char>(c);
        else
            name += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
    return (fs::path(downloadFolder) / (name + kLockFileExtension)).string();
}

bool UpdateManager::LockProduct(const ProductKey& key)
{
    // A lock this manager already holds counts as success; each lock stays held as long as its
    // FileLock lives in locks.
    if (locks.count(key) != 0)
        return true;
    // The folder must exist before the lock file can be created in it.
    if (!CreateDownloadFolder(fs::path(downloadFolder)))
        return false;
    const std::string path = LockPathFor(key);
    // The lock file must not be planted by someone else: the folder is held to the downloads' rules.
    std::string problem = Platform::PrivateFolderProblem(downloadFolder);
    auto lock = std::make_unique<Platform::FileLock>();
    Platform::FileLock::Result result = Platform::FileLock::Result::Failed;
    // The lock is tried only when the folder passes PrivateFolderProblem. Otherwise the result
    // stays Failed and the folder's problem is logged.
    if (problem.empty())
        result = lock->TryLock(path, &problem);
    else
        problem = "download folder " + problem;
    switch (result)
    {
    case Platform::FileLock::Result::Locked:
        locks.emplace(key, std::move(lock));
        return true;
    case Platform::FileLock::Result::Busy:
        Log()->Log(kCategory, LogLevel::Error, "Another updater is already updating ", key.sku, " (",
                   QuotedPath(path), " is locked)");
        return false;
    case Platform::FileLock::Result::Failed:
    default:
        Log()->Log(kCategory, LogLevel::Error, "Cannot lock ", QuotedPath(path), " for ", key.sku, ": ",
                   problem);
        return false;
    }
}

void UpdateManager::AddRequestHeader(const std::string& name, const std::string& value)
{
    // std::map::emplace keeps an existing entry, so the first value given for a header name wins.
    requestHeaders.emplace(name, value);
}

std::string UpdateManager::DownloadPathFor(const std::string& url) const
{
    std::size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    // Boost's join: an empty name adds no trailing separator.
    return (boost::filesystem::path(downloadFolder) / name).string();
}

void UpdateManager::ProcessProductInfo(const std::vector<ProductDescription>& descriptions)
{
    Velmora::CTiming timing("ProcessProductInfo", LogLevel::Notice, true);
    Log()->Log(kCategory, LogLevel::Info, " Getting descriptions for all products");

    // Records are created or updated first, so that GetResourceServerInfo finds a record for every
    // SKU it asks about.
    for (const ProductDescription& description : descriptions)
    {
        auto it = products.find(description.key);
        if (it == products.end())
            it = products.emplace(description.key, ProductRecord()).first;
        it->second.AssignFrom(description);
    }

    // Only descriptions with checkOnServer are asked about, grouped by product type, so there is
    // one request per type.
    TypeToSkus typeToSkus;
    for (const ProductDescription& description : descriptions)
    {
        if (description.checkOnServer)
            typeToSkus[description.key.type].push_back(description.key.sku);
    }
    GetResourceServerInfo(serverHost, requestHeaders, products, typeToSkus, platform);

    // When not translated, there is no ARM run. When translated, products with checkArmBuild are
    // asked again for the ARM platform; this run comes last, so its descriptions are applied after
    // the first run's.
    if (!RunsTranslated())
        return;
    TypeToSkus armTypeToSkus;
    for (const ProductDescription& description : descriptions)
    {
        if (description.checkOnServer && description.checkArmBuild)
            armTypeToSkus[description.key.type].push_back(description.key.sku);
    }
    GetResourceServerInfo(serverHost, requestHeaders, products, armTypeToSkus, kArmPlatform);
}

void UpdateManager::AddProduct(const ProductDescription& description)
{
    // Only this key's record is refreshed: the range [it, next(it)) holds just that record.
    ProcessProductInfo({description});
    auto it = products.find(description.key);
    if (it != products.end())
        RefreshRecords(it, std::next(it));
}

bool UpdateManager::RefreshProduct(const ProductKey& key)
{
    // With finders, the product is scanned afresh; without them, the record's own description part
    // is reused. Returns false only when there are neither finders nor a record.
    ProductDescription description;
    if (scanner.HasFinders(key))
    {
        description = scanner.Scan(key);
    }
    else
    {
        auto it = products.find(key);
        if (it == products.end())
            return false;
        description = static_cast<const ProductDescription&>(it->second);
    }
    ProcessProductInfo({description});
    auto it = products.find(key);
    if (it != products.end())
        RefreshRecords(it, std::next(it));
    return true;
}

ProductRecord& UpdateManager::GetProduct(const ProductKey& key)
{
    // std::map::at throws std::out_of_range for an unknown key.
    return products.at(key);
}

const ProductRecord& UpdateManager::GetProduct(const ProductKey& key) const
{
    return products.at(key);
}

void UpdateManager::RefreshRecords(ProductMap::iterator first, ProductMap::iterator last)
{
    for (auto it = first; it != last; ++it)
    {
        ProductRecord& record = it->second;
        Installer& installer = record.installer;
        // A record seen for the first time gets its installer set up from scratch, reads its
        // component info and fires a change event; the update below is skipped for it.
        if (!installer.IsValid())
        {
            installer.Assign(record.key, record.permalink, DownloadPathFor(record.permalink),
                             record.SelectedUninstaller(), ProductStatus::Unknown, record.installedVersion,
                             record.latestVersion);
            installer.SetSilent(false);
            ReadComponentInfo(record);
            Fire(ProductChangedEvent{record.key.sku, record.key.type});
            continue;
        }
        if (HeldByInstallThread(installer))
            continue;

        ReadComponentInfo(record);
        std::string path = DownloadPathFor(record.permalink);
        // The file has moved when the record's URL changed, or when the computed download path
        // differs from the installer's path as a path, not just as text.
        const bool moved =
            record.permalink != installer.DownloadUrl() ||
            boost::filesystem::path(installer.InstallerPath()) != boost::filesystem::path(path);
        // A download or install under way keeps the file it works on.
        if (moved && !IsDownloadOrInstallUnderWay(installer.Status()))
            installer.SetDownload(record.permalink, path);
        // Recomputes the status from the installed and latest versions.
        installer.UpdateStatus(record.installedVersion, record.latestVersion);
    }

    // One table log and one list event per call, whatever the range.
    LogProductTable();
    Fire(ProductListChangedEvent{});
}

void UpdateManager::LogProductTable()
{
    CLog* log = Log();
    log->Log(kCategory, LogLevel::Debug, "  Local computed data:");
    for (const auto& [key, record] : products)
    {
        log->Log(kCategory, LogLevel::Debug, "Data for ", record.name, ":",
                 "\n  URL:            ", WithoutUserInfo(record.permalink), "\n  SKU:            ", key.sku,
                 "\n  Type:           ", key.type, "\n  Local version:  ", record.installedVersion,
                 "\n  Latest Version: ", record.latestVersion,
                 "\n  Installer File: ", record.installer.InstallerPath(),
                 "\n  Status:         ", StatusText(record.installer.Status()));
    }
}

void UpdateManager::ReadComponentInfo(ProductRecord& record)
{
    Installer& installer = record.installer;
    // Rebuilt on each call from the record's server components, in their order.
    installer.Components().clear();

    const fs::path sharedFolder = Velmora::Resources::GetInstance()->GetProgramDataPath() + "/" +
                                  kSharedFolderCompany + "/" + kSharedFolderName;
    for (const ServerComponent& component : record.components)
    {
        const std::string relative =
            std::string(kComponentInfoFolder) + "/" + component.kind + kComponentInfoExtension;
        // The info file beside the product's detected path wins; the shared folder is tried only
        // when that file is missing. sharedInfo tells whether the shared file was found; with
        // neither file, the installed text is empty.
        fs::path infoFile = fs::path(record.detectedPath).parent_path() / relative;
        bool sharedInfo = false;
        if (!FileExists(infoFile))
        {
            infoFile = sharedFolder / relative;
            sharedInfo = FileExists(infoFile);
        }
        installer.AddComponent(component.permalink, DownloadPathFor(component.permalink),
                               ReadInstalledComponentText(infoFile.string()), component.hash,
                               ProductStatus::Unknown, sharedInfo);
    }
}

bool UpdateManager::LaunchDownload(const ProductKey& key, uint32_t flags)
{
    auto it = Find(key);
    if (it == products.end())
    {
        Log()->Log(kCategory, LogLevel::Error, "Could not find product info for ", key.sku,
                   " while launching download");
        return false;
    }
    ProductRecord& record = it->second;
    Installer& installer = record.installer;
    const std::string what = record.name + " (" + key.type + "/" + key.sku + ")";

    // Deleting or rewriting the file the install thread is installing would break the install.
    if (HeldByInstallThread(installer))
    {
        Log()->Log(kCategory, LogLevel::Warning, " Attempt to launch download for ", what, " but status is ",
                   StatusText(installer.Status()));
        return false;
    }

    // Recomputes the status first, so the checks below see the current one.
    installer.UpdateStatus(record.installedVersion, record.latestVersion);
    const ProductStatus initial = installer.Status();
    const bool usesComponents = installer.UsesComponents();
    const bool force = (flags & kForceDownload) != 0;

    // Forcing, or an earlier failed download, starts over: CancelDownload deletes the old files
    // and recomputes the status, which is read again below.
    if (force || initial == ProductStatus::DownloadError)
    {
        // What could not be deleted would be taken for a part of the new download.
        if (!CancelDownload(key))
        {
            Log()->Log(kCategory, LogLevel::Error, "Could not launch download for ", what,
                       ": the earlier download could not be deleted");
            return false;
        }
    }
    const ProductStatus status = installer.Status();
    // Without the force flag, only download-calling statuses go on. With it, any status not held
    // by the install thread goes on.
    if (!force && !CallsForDownload(status))
    {
        Log()->Log(kCategory, LogLevel::Warning, " Attempt to launch download for ", what, " but status is ",
                   StatusText(status));
        return false;
    }

    // The folder that holds the installer file is created when needed.
    if (!CreateDownloadFolder(fs::path(installer.InstallerPath()).parent_path()))
        return false;

    Log()->Log(kCategory, LogLevel::Info, " Launch download for ", what);
    if (!record.downloader)
        record.downloader = std::make_shared<BackgroundDownloader>();

    if (usesComponents)
    {
        ReadComponentInfo(record);
        // The partial size already on disk is spread over the items in order, each taking at most
        // its own size. Example: with 150 bytes done and components of 100 and 300, the first
        // starts at 100 and the second at 50.
        int64_t remaining = installer.PartialSize();
        std::vector<BackgroundDownloader::Data> items;
        for (const InstallerComponent& component : installer.Components())
        {
            auto server =
                std::find_if(record.components.begin(), record.components.end(),
                             [&](const ServerComponent& c) { return c.permalink == component.url; });
            // Components with no server entry, or already up to date, are left out;
            // WriteConfirmFiles later pairs queue items with components by position.
            if (server == record.components.end() || component.status == ProductStatus::UpToDate)
                continue;
            const int64_t size = SignedSize(server->size);
            items.emplace_back(component.url, component.path, server->checksum, size,
                               std::min(remaining, size), server->hash, server->signature);
            remaining = std::max<int64_t>(0, remaining - size);
        }
        // The downloader ignores an empty list: the product would wait for a download that
        // never starts.
        if (items.empty())
        {
            Log()->Log(kCategory, LogLevel::Warning, " Nothing to download for ", what,
                       ": no component needs an update");
            return false;
        }
        record.downloader->StartDownloads(items);
    }
    else
    {
        // Single file: the installer itself, resumed from its partial size, with an empty hash.
        record.downloader->StartDownload(
            BackgroundDownloader::Data(installer.DownloadUrl(), installer.InstallerPath(),
                                       record.installerChecksum, SignedSize(record.installerSize),
                                       installer.PartialSize(), "", record.installerSignature),
            true);
    }
    // Set only after the downloader has started; Update then follows the downloader's state.
    installer.SetStatus(ProductStatus::DownloadInProgress);
    return true;
}

bool UpdateManager::StopDownload(const ProductKey& key)
{
    auto it = Find(key);
    if (it == products.end())
    {
        Log()->Log(kCategory, LogLevel::Error, "Could not find product info for ", key.sku,
                   " while stopping download");
        return false;
    }
    ProductRecord& record = it->second;
    Log()->Log(kCategory, LogLevel::Info, "Stop download for ", record.name, " (", key.sku, ")");
    // An interrupted download becomes paused. The downloader is stopped only when one exists.
    if (record.installer.Status() == ProductStatus::DownloadInterrupted)
        record.installer.SetStatus(ProductStatus::DownloadPaused);
    if (record.downloader)
        record.downloader->StopDownload(true);
    return true;
}

bool UpdateManager::CancelDownload(const ProductKey& key)
{
    // StopDownload fails only for an unknown product.
    if (!StopDownload(key))
    {
        Log()->Log(kCategory, LogLevel::Error, "Could not cancel download for ", key.sku,
                   ": product info not found");
        return false;
    }
    ProductRecord& record = products.at(key);
    Installer& installer = record.installer;
    if (HeldByInstallThread(installer))
    {
        Log()->Log(kCategory, LogLevel::Error, "Could not cancel download for ", key.sku,
                   ": the install thread holds it (", StatusText(installer.Status()), ")");
        return false;
    }

    // Called from the window's timer: a file that cannot be deleted is reported, never thrown.
    bool deletedAll = true;
    // A file that is already gone counts as deleted. Any other error is logged, marks the result
    // false, and the remaining files are still tried.
    auto remove = [&](const std::string& path)
    {
        if (path.empty())
            return;
        std::error_code error;
        fs::remove(path, error);
        if (error && error != std::errc::no_such_file_or_directory)
        {
            Log()->Log(kCategory, LogLevel::Error, "Could not delete ", QuotedPath(path),
                       " while cancelling download for ", key.sku, ": ", error.message());
            deletedAll = false;
        }
    };
    // Each component file and its confirm file, then the installer file and its confirm file.
    for (const InstallerComponent& component : installer.Components())
    {
        remove(component.path);
        remove(ConfirmPathOf(component.path));
    }
    remove(installer.InstallerPath());
    remove(installer.ConfirmPath());

    // The status is recomputed even when a file remains.
    installer.UpdateStatus(record.installedVersion, record.latestVersion);
    return deletedAll;
}

bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent, const std::string& requestText,
                                  const std::string& extractDir)
{
    auto it = Find(key);
    if (it == products.end())
    {
        Log()->Log(kCategory, LogLevel::Warning, "Could not find product info for ", key.sku,
                   " while launching install");
        return false;
    }
    ProductRecord& record = it->second;
    Installer& installer = record.installer;
    // Only an available installer can be launched. This only marks the record; the next Update
    // hands it to the install thread.
    if (installer.Status() != ProductStatus::InstallerAvailable)
    {
        Log()->Log(kCategory, LogLevel::Warning, "Attempt to launch installer for ", record.name, " (",
                   key.sku, ") but installer is not available.");
        return false;
    }
    Log()->Log(kCategory, LogLevel::Info, " Launch", silent ? " silent" : "", " install for ", record.name,
               " (", key.sku, ")");
    installer.SetSilent(silent);
    installer.SetRequestText(requestText);
    // An empty extract folder means the product's install folder.
    installer.SetExtractDir(extractDir.empty() ? record.installDir : extractDir);
    installer.SetStatus(ProductStatus::InstallerStart);
    return true;
}

void UpdateManager::Update()
{
    for (auto& [key, record] : products)
    {
        Installer& installer = record.installer;
        const ProductStatus initial = installer.Status();
        // The uninstaller is chosen again on each pass, before any status change.
        record.SelectUninstaller();

        switch (initial)
        {
        case ProductStatus::DownloadInProgress:
            if (record.downloader)
                OnDownloadInProgress(record);
            break;
        case ProductStatus::InstallerStart:
            // The job gets the description's checksums and trust as the record stands now, before
            // the status marks it as held by the install thread. If the thread refuses the job,
            // the status is recomputed from the versions.
            NoteInstallSource(record);
            installer.SetStatus(ProductStatus::InstallInProgress);
            if (!InstallThread::GetInstance()->PushInstaller(&installer))
                installer.UpdateStatus(record.installedVersion, record.latestVersion);
            break;
        case ProductStatus::DownloadPaused:
        case ProductStatus::DownloadInterrupted:
        case ProductStatus::InstallerAvailable:
            installer.UpdateStatus(record.installedVersion, record.latestVersion);
            break;
        // A finished install is announced on every pass for as long as the status stays
        // InstallComplete.
        case ProductStatus::InstallComplete:
            Fire(ProductChangedEvent{key.sku, key.type});
            break;
        default:
            break;
        }

        // Any status change made above fires one more change event for the record.
        const ProductStatus now = installer.Status();
        if (now != initial)
        {
            Log()->Log(kCategory, LogLevel::Info, "State for product ", key.sku, " (", key.type,
                       ") switch from ", StatusText(initial), " to ", StatusText(now));
            Fire(ProductChangedEvent{key.sku, key.type});
        }
    }
}

void UpdateManager::OnDownloadInProgress(ProductRecord& record)
{
    BackgroundDownloader& downloader = *record.downloader;
    Installer& installer = record.installer;
    // A copy, so the key stays usable after RefreshProduct has reassigned the record.
    const ProductKey key = record.key;
    switch (downloader.GetState())
    {
    case DownloadState::Downloading:
        Fire(DownloadProgressEvent{key.sku, key.type, DownloadProgress(downloader), false, false});
        break;
    case DownloadState::Interrupted:
        installer.SetStatus(ProductStatus::DownloadInterrupted);
        Fire(DownloadProgressEvent{key.sku, key.type, DownloadProgress(downloader), false, true});
        break;
    case DownloadState::Paused:
        installer.SetStatus(ProductStatus::DownloadPaused);
        Fire(DownloadProgressEvent{key.sku, key.type, DownloadProgress(downloader), false, false});
        break;
    case DownloadState::Completed:
        // A completed download whose confirm files cannot be written becomes an error instead of
        // available.
        if (!WriteConfirmFiles(record))
        {
            installer.SetStatus(ProductStatus::DownloadError);
            break;
        }
        installer.SetStatus(ProductStatus::InstallerAvailable);
        // Completion reports the whole, as a fraction like every other progress value.
        Fire(DownloadProgressEvent{key.sku, key.type, 1.0, true, false});
        // The record's URL changed during the download, so the product is re-evaluated against the
        // newer release.
        if (record.permalink != installer.DownloadUrl())
            RefreshProduct(key);
        break;
    case DownloadState::Failed:
        installer.SetStatus(ProductStatus::DownloadError);
        break;
    default:
        break;
    }
}

bool UpdateManager::WriteConfirmFiles(ProductRecord& record)
{
    const BackgroundDownloader& downloader = *record.downloader;
    Installer& installer = record.installer;
    try
    {
        // A single-file installer gets one confirm file from the downloader's checksum and
        // extension.
        if (!installer.UsesComponents())
        {
            WriteConfirmFile(installer, downloader.GetChecksum(), downloader.GetExtension(), "");
            return true;
        }
        const std::vector<BackgroundDownloader::Data>& queue = downloader.GetQueue();
        // k counts the components that need an update and picks the k-th checksum, extension and
        // queue destination; a list that is too short yields an empty value.
        std::size_t k = 0;
        for (InstallerComponent& component : installer.Components())
        {
            if (component.status != ProductStatus::UpdateNeeded)
                continue;
            WriteConfirmFile(installer, ItemOrEmpty(downloader.GetChecksums(), k),
                             ItemOrEmpty(downloader.GetExtensions(), k),
                             k < queue.size() ? queue[k].destination : std::string());
            // Marked available, so a later call does not write its confirm file again.
            component.status = ProductStatus::InstallerAvailable;
            ++k;
        }
        return true;
    }
    catch (const std::exception& e)
    {
        // Without its confirm file the download cannot be trusted; thrown on, it would end the
        // window's timer.
        Log()->Log(kCategory, LogLevel::Error, "Could not write the confirm file for ", record.name, " (",
                   record.key.sku, "): ", e.what());
        return false;
    }
}

void UpdateManager::ProcessInstallResults()
{
    InstallThread* thread = InstallThread::GetInstance();
    // Takes every finished job. A null pop ends the call, and so does a job whose product is
    // unknown; later jobs wait for the next call.
    while (thread->HasFinished())
    {
        Installer* finished = thread->PopFinished();
        if (finished == nullptr)
            return;
        const ProductKey key = finished->Key();
        auto it = Find(key);
        if (it == products.end())
        {
            Log()->Log(kCategory, LogLevel::Error, " Could not find product information for ", key.sku,
                       " to process completed installer");
            return;
        }
        Log()->Log(kCategory, LogLevel::Info, "Installation of ", it->second.name, finished->InstallerPath(),
                   " complete with status ", StatusText(finished->Status()));
        // Listeners see the job's own outcome before the re-evaluation replaces it.
        Fire(ProductChangedEvent{key.sku, key.type});
        // Rescans the product so its status reflects what is installed now; the install counts as
        // a success only if the product comes out UpToDate.
        RefreshProduct(key);

        // Looked up again after the refresh; a missing record reports a failed install and the
        // loop moves to the next job.
        it = Find(key);
        if (it == products.end())
        {
            Log()->Log(kCategory, LogLevel::Error, "Product '", key.sku, "' disapeared after install.");
            Fire(InstallFinishedEvent{key.sku, key.type, false, false});
            continue;
        }
        const bool success = it->second.installer.Status() == ProductStatus::UpToDate;
        Fire(InstallFinishedEvent{key.sku, key.type, success, false});
        Log()->Log(kCategory, LogLevel::Notice, "Install of product '", key.type, "/", key.sku, "' ",
                   success ? "succeeded" : "failed or was cancelled");
    }
}

double UpdateManager::GetDownloadProgress(const ProductKey& key) const
{
    // Returns 0.0 for an unknown product or one that never started a download.
    auto it = products.find(key);
    if (it == products.end() || !it->second.downloader)
        return 0.0;
    return DownloadProgress(*it->second.downloader);
}

} // namespace Velmora::UpdateManager
