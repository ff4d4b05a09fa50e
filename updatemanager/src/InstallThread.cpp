#include "updatemanager/src/InstallThread.h"

#include "basictools/CLog.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/ConfirmFile.h"
#include "updatemanager/src/InstallOperations.h"
#include "updatemanager/src/Installer.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kCategory = "install";
constexpr auto kPollInterval = std::chrono::milliseconds(500);

// Unmounts the image mounted for a package run when the run is over, also when it ends by an
// exception.
class MountedImage
{
public:
    explicit MountedImage(std::string mountPoint) : mountPoint(std::move(mountPoint)) {}
    ~MountedImage()
    {
        if (mountPoint.empty())
            return;
        try
        {
            if (fs::exists(mountPoint))
                UnmountImage(mountPoint);
        }
        catch (const std::exception& e)
        {
            CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Failed to unmount", QuotedPath(mountPoint),
                                     ": ", e.what());
        }
    }
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

private:
    std::string mountPoint;
};

// A package runs as root only when a server nobody on the network path could impersonate described
// the release, and the file is exactly the one described. Otherwise one line says why not.
bool MayInstallAsRoot(const Installer& installer, const std::string& file)
{
    const std::string checksum = installer.ExpectedChecksum(file);
    const char* why = nullptr;
    if (!installer.HasTrustedDescription())
        why = "its release was not described over verified HTTPS or from a loopback address";
    else if (checksum.empty())
        why = "its release description gives no checksum";
    else if (ComputeFileMd5(file) != checksum)
        why = "it does not match the checksum of its release description";
    if (why == nullptr)
        return true;
    CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Not installing ", QuotedPath(file),
                             " as root: ", why, ". It can still be opened with Launch Installer.");
    return false;
}

// Runs the package of an installer file that is not an archive: the package inside a disk image
// (mounted for the run), or the file itself. An image that cannot be mounted is opened as it is,
// so that the user can install by hand.
bool RunPackageOf(const Installer& installer, const std::string& file, const std::string& extension)
{
    CLog* log = CLog::GetInstance();
    // Checked before the image is mounted: an updater run by root mounts it as root.
    if (installer.IsSilent() && !MayInstallAsRoot(installer, file))
        return false;
    std::string package = file;
    std::string mountPoint;
    if (extension == ".dmg")
    {
        std::string candidate = UniquePath(MountBase());
        if (MountImage(file, candidate))
        {
            mountPoint = candidate;
            package = FindFileWithExtension(mountPoint, "pkg");
        }
        else
        {
            log->Log(kCategory, LogLevel::Info, QuotedPath(candidate),
                     " has not been mounted. Opening the dmg so that the user can install anyway.");
        }
    }
    MountedImage image(mountPoint);
    bool done = !package.empty() && fs::exists(package) && RunPackage(package, installer.IsSilent());
    if (!done)
        log->Log(kCategory, LogLevel::Error, "Error during install of ", file);
    return done;
}

// False (with the log line) when the file is gone: its download has to be made again.
bool InstallerFileExists(const std::string& path)
{
    if (fs::exists(path))
        return true;
    CLog::GetInstance()->Log(kCategory, LogLevel::Error, QuotedPath(path), " does not exist");
    return false;
}

void InstallSingle(Installer& installer)
{
    const std::string& path = installer.InstallerPath();
    CLog::GetInstance()->Log(kCategory, LogLevel::Info, "Run ", path, " ", installer.RequestText());
    installer.SetProgress(-1.0);
    if (!InstallerFileExists(path))
    {
        installer.SetStatus(ProductStatus::UpdateNeeded);
        return;
    }
    std::string extension = InstallerExtension(path);
    bool done =
        extension == ".zip" ? ExtractArchive(installer, path) : RunPackageOf(installer, path, extension);
    installer.SetStatus(done ? ProductStatus::InstallComplete : ProductStatus::Error);
}

// Installs only the components whose download is ready, in order; the first failure ends the job.
void InstallComponents(Installer& installer)
{
    installer.SetProgress(-1.0);
    for (InstallerComponent& component : installer.Components())
    {
        if (component.status != ProductStatus::InstallerAvailable)
            continue;
        CLog::GetInstance()->Log(kCategory, LogLevel::Info, "Run ", component.path, " ",
                                 installer.RequestText());
        if (!InstallerFileExists(component.path))
        {
            installer.SetStatus(ProductStatus::UpdateNeeded);
            return;
        }
        std::string extension = InstallerExtension(component.path);
        if (extension == ".zip")
        {
            if (!ExtractArchive(installer, component.path))
            {
                component.status = ProductStatus::Error;
                installer.SetStatus(ProductStatus::Error);
                return;
            }
            component.status = ProductStatus::InstallComplete;
            continue;
        }
        // A failed run has unmounted its image as well (RunPackageOf always does): nothing would
        // unmount it later.
        if (!RunPackageOf(installer, component.path, extension))
        {
            installer.SetStatus(ProductStatus::Error);
            return;
        }
        component.status = ProductStatus::InstallComplete;
        installer.SetStatus(ProductStatus::InstallInProgress);
    }
    installer.SetStatus(ProductStatus::InstallComplete);
}

// Ends a job that was cut short by an exception. Its record must not stay "in progress": the
// update manager leaves such records alone, so it would never be installed or reported again.
void FailJob(Installer& installer, const char* what)
{
    CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Failed to run installer: ", what);
    installer.SetStatus(ProductStatus::Error);
}

} // namespace

void RunInstallJob(Installer& installer)
{
    try
    {
        if (installer.UsesComponents())
            InstallComponents(installer);
        else
            InstallSingle(installer);
    }
    catch (const std::exception& e)
    {
        FailJob(installer, e.what());
    }
    catch (...)
    {
        FailJob(installer, "unknown error");
    }
}

void RunUninstallJob(Installer& installer)
{
    try
    {
        std::string path = installer.UninstallerPath();
        CLog::GetInstance()->Log(kCategory, LogLevel::Info, "Open", installer.IsSilent() ? " silent" : "",
                                 " uninstaller ", path);
        // The path may come already enclosed in double quotes; it is quoted for the shell here.
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
            path = path.substr(1, path.size() - 2);
        if (RunPrivilegedCommand("sh " + QuoteForShell(path)))
        {
            installer.SetStatus(ProductStatus::UninstallComplete);
        }
        else
        {
            // Reported as an error rather than left "uninstall in progress" for ever.
            CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Error during uninstall of ", path);
            installer.SetStatus(ProductStatus::Error);
        }
    }
    catch (const std::exception& e)
    {
        FailJob(installer, e.what());
    }
    catch (...)
    {
        FailJob(installer, "unknown error");
    }
}

InstallThread::InstallThread() : worker([this] { Run(); }) {}

InstallThread::~InstallThread()
{
    stop.store(true, std::memory_order_release);
    Wake();
    if (worker.joinable())
        worker.join();
}

bool InstallThread::PushInstaller(Installer* installer)
{
    if (!installer)
        return false;
    if (requests.push(installer))
    {
        Wake();
        return true;
    }
    CLog::GetInstance()->Log(kCategory, LogLevel::Error, "Installer command for ", installer->InstallerPath(),
                             " failed to be pushed in the queue.");
    return false;
}

void InstallThread::Wake()
{
    // Taking the lock orders this with the worker's test of its wait condition, so the
    // notification cannot fall between that test and its going to sleep.
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
    }
    wake.notify_one();
}

bool InstallThread::HasFinished()
{
    return completions.read_available() > 0;
}

Installer* InstallThread::PopFinished()
{
    Installer* installer = nullptr;
    return completions.pop(installer) ? installer : nullptr;
}

void InstallThread::Run()
{
    CLog::GetInstance()->Log(kCategory, LogLevel::Info, "Start install thread");
    // The stop flag is tested before each take, so a job that has started always runs to its end.
    while (!stop.load(std::memory_order_acquire))
    {
        Installer* installer = nullptr;
        if (!requests.pop(installer))
        {
            std::unique_lock<std::mutex> lock(wakeMutex);
            wake.wait_for(lock, kPollInterval,
                          [this]
                          { return stop.load(std::memory_order_acquire) || requests.read_available() > 0; });
            continue;
        }
        if (!installer)
            continue;
        ProductStatus status = installer->Status();
        if (status == ProductStatus::UninstallInProgress)
            RunUninstallJob(*installer);
        else if (status == ProductStatus::InstallInProgress)
            RunInstallJob(*installer);
        // A full completion queue drops the record: its owner finds it still "in progress".
        completions.push(installer);
    }
}

} // namespace Velmora::UpdateManager
