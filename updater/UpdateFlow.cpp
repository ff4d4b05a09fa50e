#include "updater/UpdateFlow.h"

#include "basictools/CLog.h"
#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/UpdateManager.h"

#include <exception>
#include <iostream>
#include <stdexcept>

namespace Velmora::Updater
{

using UpdateManager::ProductDescription;
using UpdateManager::ProductKey;
using UpdateManager::ProductRecord;
using UpdateManager::ProductStatus;

namespace
{

constexpr const char* kUnknownInstalledVersion = "0.0";

CLog* Log()
{
    return CLog::GetInstance();
}

} // namespace

std::optional<std::string> RunCatchingAll(const std::function<void()>& body)
{
    try
    {
        body();
        return std::nullopt;
    }
    catch (const std::exception& e)
    {
        return std::string(e.what());
    }
    catch (...)
    {
        return std::string("unknown error");
    }
}

UpdateFlow::UpdateFlow(UpdateManager::UpdateManager& manager_, const ProductKey& key_, UpdateView& view_)
    : manager(manager_), key(key_), view(view_)
{
}

bool UpdateFlow::Begin(IEventListener<UpdateManager::ProductChangedEvent>* listener)
{
    retryCount = 0;
    manager.AddProduct(ProductDescription(key, key.sku, kUnknownInstalledVersion, ""));
    manager.AddListener(listener);

    const ProductRecord* record = nullptr;
    try
    {
        record = &manager.GetProduct(key);
    }
    catch (const std::out_of_range&)
    {
        record = nullptr;
    }
    if (record == nullptr || record->installer.Status() == ProductStatus::Unknown ||
        record->installer.Status() == ProductStatus::Error)
    {
        Log()->Log(kInitCategory, LogLevel::Error, "Nothing to update for ", key.sku);
        manager.RemoveListener(listener);
        return false;
    }
    // Before the forced download deletes what lies in the download folder: another updater of the
    // product may be downloading or installing those very files.
    if (!manager.LockProduct(key))
    {
        manager.RemoveListener(listener);
        return false;
    }
    if (!manager.LaunchDownload(key, UpdateManager::UpdateManager::kForceDownload))
    {
        Log()->Log(kInitCategory, LogLevel::Error, "Nothing to update for ", key.sku);
        manager.RemoveListener(listener);
        return false;
    }
    view.SetMessage(kDownloadingMessage);
    return true;
}

void UpdateFlow::Guarded(const char* where, const std::function<void()>& body)
{
    if (const std::optional<std::string> failure = RunCatchingAll(body))
        FailFromCallback(where, *failure);
}

void UpdateFlow::ReactToStatus()
{
    Guarded("a product event", [this] { React(); });
}

bool UpdateFlow::Tick()
{
    Guarded("the timer",
            [this]
            {
                manager.Update();
                manager.ProcessInstallResults();
                PollStatus();
            });
    return closeRequested;
}

ProductStatus UpdateFlow::CurrentStatus()
{
    return manager.GetProduct(key).installer.Status();
}

void UpdateFlow::React()
{
    // The product has been relaunched already; what the manager reports after that (the files
    // just deleted make it "update needed" again) must not undo it.
    if (updateSucceeded)
        return;

    const ProductStatus status = CurrentStatus();
    // Once the install has been asked for, the record may only go on to "installer start", "install
    // in progress" and "install complete". Anything else ends that install without success (its
    // hand-over to the install thread failed, its installer vanished, the job failed), and nothing
    // would ever report on it again.
    if (installLaunched && status != ProductStatus::InstallerStart &&
        status != ProductStatus::InstallInProgress && status != ProductStatus::InstallComplete)
    {
        if (status != ProductStatus::DownloadError && status != ProductStatus::Error)
            Log()->Log(kUpdateCategory, LogLevel::Error, "The install of ", key.sku, " ended with status ",
                       UpdateManager::StatusText(status));
        view.SetProgress(0.0);
        ShowInstallFailed();
        return;
    }

    switch (status)
    {
    case ProductStatus::UpdateNeeded:
    case ProductStatus::DownloadInProgress:
        retryCount = 0;
        view.SetMessage(kDownloadingMessage);
        view.SetProgress(manager.GetDownloadProgress(key));
        break;
    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
        RestartDownload();
        break;
    case ProductStatus::DownloadError:
    case ProductStatus::Error:
        view.SetProgress(0.0);
        ShowUpdateFailed();
        break;
    case ProductStatus::InstallerAvailable:
        installLaunched = true;
        manager.LaunchInstall(key, true, "", "");
        view.SetMessage(kInstallingMessage);
        view.SetProgress(-1.0);
        break;
    case ProductStatus::InstallInProgress:
    {
        view.SetMessage(kInstallingMessage);
        const double progress = manager.GetProduct(key).installer.Progress();
        if (progress >= 0.0)
            view.SetProgress(progress);
        break;
    }
    case ProductStatus::InstallComplete:
        FinishInstall();
        break;
    case ProductStatus::Unknown:
    case ProductStatus::UpToDate:
    case ProductStatus::WaitingForOtherDownloads:
    case ProductStatus::InstallerStart:
    case ProductStatus::UninstallerStart:
    case ProductStatus::UninstallInProgress:
    case ProductStatus::UninstallComplete:
    default:
        std::cout << "Update status not handled: " << static_cast<uint32_t>(status) << std::flush;
        break;
    }
}

void UpdateFlow::PollStatus()
{
    const ProductRecord& record = manager.GetProduct(key);
    switch (record.installer.Status())
    {
    case ProductStatus::InstallInProgress:
    {
        const double progress = record.installer.Progress();
        if (progress >= 0.0)
            view.SetProgress(progress);
        break;
    }
    case ProductStatus::DownloadInProgress:
        view.SetProgress(manager.GetDownloadProgress(key));
        break;
    case ProductStatus::DownloadError:
    case ProductStatus::Error:
        if (!installLaunched)
        {
            closeRequested = true;
            relaunchRequested = true;
        }
        else
        {
            ShowInstallFailed();
        }
        break;
    case ProductStatus::Unknown:
    case ProductStatus::UpToDate:
    case ProductStatus::UpdateNeeded:
    case ProductStatus::WaitingForOtherDownloads:
    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
    case ProductStatus::InstallerAvailable:
    case ProductStatus::InstallerStart:
    case ProductStatus::InstallComplete:
    case ProductStatus::UninstallerStart:
    case ProductStatus::UninstallInProgress:
    case ProductStatus::UninstallComplete:
    default:
        break;
    }
}

void UpdateFlow::RestartDownload()
{
    // Restarts fire no event, so the pauses and interruptions of one download add up until an
    // event finds it running again.
    const uint32_t before = retryCount++;
    if (before < kMaxDownloadRestarts)
    {
        if (!manager.LaunchDownload(key, 0))
        {
            // Nothing would report on this download any more.
            Log()->Log(kUpdateCategory, LogLevel::Error, "The download of ", key.sku,
                       " could not be restarted");
            ShowUpdateFailed();
            return;
        }
        // Gives a server that has just dropped the connection a moment before the next request.
        view.Pause(kRestartPauseMs);
        return;
    }
    ShowUpdateFailed();
}

void UpdateFlow::FinishInstall()
{
    try
    {
        manager.CancelDownload(key);
    }
    catch (const std::exception& e)
    {
        // Leftover files do not undo an install that has succeeded.
        Log()->Log(kUpdateCategory, LogLevel::Error, "The downloads of ", key.sku,
                   " could not be deleted: ", e.what());
    }
    relaunchRequested = true;
    updateSucceeded = true;
    closeRequested = true;
    view.Close();
}

void UpdateFlow::LaunchInstallerByHand()
{
    Guarded("the launch button",
            [this]
            {
                // A second click while the first install runs would re-evaluate a record that the
                // install thread is working on.
                const ProductStatus status = CurrentStatus();
                if (status == ProductStatus::InstallerStart || status == ProductStatus::InstallInProgress)
                    return;
                manager.RefreshProduct(key);
                if (manager.LaunchInstall(key, false, "", ""))
                    view.InstallerOpened();
            });
}

void UpdateFlow::ShowUpdateFailed()
{
    view.SetProgress(0.0);
    view.SetMessage(kUpdateFailedMessage);
    closeRequested = true;
    relaunchRequested = true;
}

void UpdateFlow::ShowInstallFailed()
{
    view.SetMessage(kInstallFailedMessage);
    view.ShowButtons(true);
}

void UpdateFlow::FailFromCallback(const char* where, const std::string& what)
{
    Log()->Log(kUpdateCategory, LogLevel::Except, "Unexpected failure in ", where, " for ", key.sku, ": ",
               what);
    // After the install completed the view is already closing with the product relaunched.
    if (updateSucceeded)
        return;
    if (installLaunched)
    {
        view.SetProgress(0.0);
        ShowInstallFailed();
    }
    else
    {
        ShowUpdateFailed();
    }
}

} // namespace Velmora::Updater
