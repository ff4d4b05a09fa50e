#include "updater/UpdaterWindow.h"

#include "updater/AffinityHeader.h"
#include "basictools/CLog.h"
#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/ProductStatus.h"
#include "updater/CommandLine.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>

#ifndef UPDATER_DEFAULT_SERVER
#error "UPDATER_DEFAULT_SERVER must name the build's default resources server"
#endif

namespace Velmora::Updater
{

using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductDescription;
using UpdateManager::ProductKey;
using UpdateManager::ProductRecord;
using UpdateManager::ProductStatus;

namespace
{

constexpr const char* kCategory = "update_manager";
constexpr const char* kProductType = "soft";
constexpr const char* kPlatform = "mac";
constexpr const char* kUnknownInstalledVersion = "0.0";
constexpr juce::uint32 kTitleBarColour = 0xFFD3D3D3;
constexpr juce::uint32 kWindowColour = 0xFFF7F7F7;
constexpr juce::uint32 kLogWindowColour = 0xFFFFFFFF;

CLog* Log()
{
    return CLog::GetInstance();
}

std::string ServerOrDefault(const std::string& server)
{
    return server.empty() ? std::string(UPDATER_DEFAULT_SERVER) : server;
}

void EndMessageLoop()
{
    juce::JUCEApplicationBase::quit();
}

// Inside the application the status reaches main through JUCE's return value, so that shutdown
// still runs (the manager stops its threads); without one (a bare test process) the process ends.
void EndProcess(int status)
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
    {
        application->setApplicationReturnValue(status);
        juce::JUCEApplicationBase::quit();
        return;
    }
    std::exit(status);
}

} // namespace

// Never shown, so never given a native window: on X11 every native window runs a repaint timer at
// the display's refresh rate, which would wake an otherwise idle updater a hundred times a second.
UpdaterWindow::SecondaryWindow::SecondaryWindow(const juce::String& title)
    : juce::DocumentWindow(title, juce::Colour(kLogWindowColour), juce::DocumentWindow::allButtons, false)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity)
    : juce::DocumentWindow(kTitle, juce::Colour(kTitleBarColour), juce::DocumentWindow::closeButton, true),
      panel(
          "main", [this] { LaunchInstallerByHand(); }, [this] { closeButtonPressed(); }),
      logWindow("Log window"), manager("", ServerOrDefault(server), kPlatform, 0), closeRequested(false),
      key(sku, kProductType), quitHandler(EndMessageLoop), exitHandler(EndProcess)
{
    if (!affinity.empty())
        manager.AddRequestHeader(Velmora::GetAffinityHeaderName(), affinity);
}

UpdaterWindow::~UpdaterWindow()
{
    stopTimer();
    manager.RemoveListener(this);
    clearContentComponent();
    // The window goes from the screen now: the manager, destroyed next, waits for the running
    // download to stop and for the install thread, which can take a moment.
    removeFromDesktop();
}

void UpdaterWindow::Start()
{
    try
    {
        StartUnguarded();
        return;
    }
    catch (const std::exception& e)
    {
        Log()->Log("init", LogLevel::Except, "Updater start failed for ", key.sku, ": ", e.what());
    }
    catch (...)
    {
        Log()->Log("init", LogLevel::Except, "Updater start failed for ", key.sku, ": unknown error");
    }
    stopTimer();
    manager.RemoveListener(this);
    setVisible(false);
    exitHandler(kExitCannotUpdate);
}

void UpdaterWindow::StartUnguarded()
{
    panel.setBounds(0, 0, kPanelWidth, kPanelHeight);
    setBackgroundColour(juce::Colour(kWindowColour));
    setOpaque(true);
    retryCount = 0;

    // Without a screen the window cannot be shown (JUCE would crash placing it): nothing can be
    // done, and the server need not be asked.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        Log()->Log("init", LogLevel::Error, "No display to show the updater window on");
        exitHandler(kExitCannotUpdate);
        return;
    }

    manager.AddProduct(ProductDescription(key, key.sku, kUnknownInstalledVersion, ""));
    manager.AddListener(this);

    const ProductRecord* record = nullptr;
    try
    {
        record = &manager.GetProduct(key);
    }
    catch (const std::out_of_range&)
    {
        record = nullptr;
    }
    const bool updatable = record != nullptr && record->installer.Status() != ProductStatus::Unknown &&
                           record->installer.Status() != ProductStatus::Error &&
                           manager.LaunchDownload(key, UpdateManager::UpdateManager::kForceDownload);
    if (!updatable)
    {
        Log()->Log("init", LogLevel::Error, "Nothing to update for ", key.sku);
        manager.RemoveListener(this);
        exitHandler(kExitCannotUpdate);
        return;
    }

    panel.SetMessage(kDownloadingMessage);

    setUsingNativeTitleBar(false);
    setTitleBarHeight(kTitleBarHeight);
    setTitleBarTextCentred(true);
    centreWithSize(panel.getWidth(), panel.getHeight());
    // Before the window is shown: on X11 JUCE can only change always-on-top by creating the native
    // window again, which would make a shown window flicker and lose the focus given below.
    setAlwaysOnTop(true);
    setVisible(true);
    setContentNonOwned(&panel, true);
    toFront(true);

    startTimer(kTimerIntervalMs);
}

void UpdaterWindow::Stop()
{
    stopTimer();
    manager.RemoveListener(this);
}

void UpdaterWindow::OnEvent(const ProductChangedEvent& /*event*/)
{
    try
    {
        ReactToStatus();
    }
    catch (const std::exception& e)
    {
        FailFromCallback("a product event", e.what());
    }
    catch (...)
    {
        FailFromCallback("a product event", "unknown error");
    }
}

void UpdaterWindow::timerCallback()
{
    try
    {
        manager.Update();
        manager.ProcessInstallResults();
        PollStatus();
    }
    catch (const std::exception& e)
    {
        FailFromCallback("the timer", e.what());
    }
    catch (...)
    {
        FailFromCallback("the timer", "unknown error");
    }
    if (closeRequested)
        closeButtonPressed();
}

void UpdaterWindow::closeButtonPressed()
{
    // Nothing more is polled once the loop is asked to end.
    stopTimer();
    quitHandler();
}

ProductStatus UpdaterWindow::CurrentStatus()
{
    return manager.GetProduct(key).installer.Status();
}

void UpdaterWindow::ReactToStatus()
{
    // The product has been relaunched already; what the manager reports after that (the files
    // just deleted make it "update needed" again) must not undo it.
    if (updateSucceeded)
        return;

    const ProductStatus status = CurrentStatus();
    switch (status)
    {
    case ProductStatus::UpdateNeeded:
        // The installer vanished while it was being installed: waiting would never end.
        if (installLaunched)
        {
            Log()->Log(kCategory, LogLevel::Error, "The installer of ", key.sku,
                       " disappeared during its install");
            panel.SetProgress(0.0);
            ShowInstallFailed();
            break;
        }
        [[fallthrough]];
    case ProductStatus::DownloadInProgress:
        retryCount = 0;
        panel.SetMessage(kDownloadingMessage);
        panel.SetProgress(manager.GetDownloadProgress(key));
        break;
    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
        RestartDownload();
        break;
    case ProductStatus::DownloadError:
    case ProductStatus::Error:
        panel.SetProgress(0.0);
        if (installLaunched)
            ShowInstallFailed();
        else
            ShowUpdateFailed();
        break;
    case ProductStatus::InstallerAvailable:
        if (!installLaunched)
        {
            installLaunched = true;
            manager.LaunchInstall(key, true, "", "");
            panel.SetMessage(kInstallingMessage);
            panel.SetProgress(-1.0);
        }
        break;
    case ProductStatus::InstallInProgress:
    {
        panel.SetMessage(kInstallingMessage);
        const double progress = manager.GetProduct(key).installer.Progress();
        if (progress >= 0.0)
            panel.SetProgress(progress);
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

void UpdaterWindow::PollStatus()
{
    const ProductRecord& record = manager.GetProduct(key);
    switch (record.installer.Status())
    {
    case ProductStatus::InstallInProgress:
        if (record.installer.Progress() >= 0.0)
            panel.SetProgress(record.installer.Progress());
        break;
    case ProductStatus::DownloadInProgress:
        panel.SetProgress(manager.GetDownloadProgress(key));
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

void UpdaterWindow::RestartDownload()
{
    // Restarts fire no event, so the pauses and interruptions of one download add up until an
    // event finds it running again.
    const uint32_t before = retryCount++;
    if (before < kMaxDownloadRestarts)
    {
        if (!manager.LaunchDownload(key, 0))
        {
            // Nothing would report on this download any more.
            Log()->Log(kCategory, LogLevel::Error, "The download of ", key.sku, " could not be restarted");
            ShowUpdateFailed();
            return;
        }
        // Gives a server that has just dropped the connection a moment before the next request.
        juce::Thread::sleep(kRestartPauseMs);
        return;
    }
    ShowUpdateFailed();
}

void UpdaterWindow::FinishInstall()
{
    try
    {
        manager.CancelDownload(key);
    }
    catch (const std::exception& e)
    {
        // Leftover files do not undo an install that has succeeded.
        Log()->Log(kCategory, LogLevel::Error, "The downloads of ", key.sku,
                   " could not be deleted: ", e.what());
    }
    relaunchRequested = true;
    updateSucceeded = true;
    closeRequested = true;
    closeButtonPressed();
}

void UpdaterWindow::LaunchInstallerByHand()
{
    try
    {
        // A second click while the first install runs would re-evaluate a record that the install
        // thread is working on.
        const ProductStatus status = CurrentStatus();
        if (status == ProductStatus::InstallerStart || status == ProductStatus::InstallInProgress)
            return;
        manager.RefreshProduct(key);
        if (manager.LaunchInstall(key, false, "", ""))
            setAlwaysOnTop(false);
    }
    catch (const std::exception& e)
    {
        FailFromCallback("the launch button", e.what());
    }
    catch (...)
    {
        FailFromCallback("the launch button", "unknown error");
    }
}

void UpdaterWindow::ShowUpdateFailed()
{
    panel.SetProgress(0.0);
    panel.SetMessage(kUpdateFailedMessage);
    closeRequested = true;
    relaunchRequested = true;
}

void UpdaterWindow::ShowInstallFailed()
{
    panel.SetMessage(kInstallFailedMessage);
    panel.ShowButtons(true);
}

void UpdaterWindow::FailFromCallback(const char* where, const char* what)
{
    Log()->Log(kCategory, LogLevel::Except, "Unexpected failure in ", where, " for ", key.sku, ": ", what);
    // After the install completed the window is already closing with the product relaunched.
    if (updateSucceeded)
        return;
    if (installLaunched)
    {
        panel.SetProgress(0.0);
        ShowInstallFailed();
    }
    else
    {
        ShowUpdateFailed();
    }
}

} // namespace Velmora::Updater
