#pragma once

#include "updatemanager/src/Events.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/UpdateManager.h"
#include "updater/UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Velmora::Updater
{

// The updater's one window. It owns the update manager, registers the product, downloads and
// installs its latest release, and leaves two answers for the exit path: relaunch the product?
// did the update succeed?
//
// Threads: everything runs on the GUI message thread. The manager fires its events synchronously
// from Update and ProcessInstallResults, which the 50 ms timer calls, so OnEvent runs inside the
// timer callback. Downloads and install jobs run on their own threads and are only polled.
//
// No exception leaves a JUCE callback (Start, the timer, OnEvent, the buttons): each is caught
// there, logged, and turned into the failure the window already shows at that stage.
class UpdaterWindow : public juce::DocumentWindow,
                      public Velmora::IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // The hidden log window: its close button only hides it. This program never shows it.
    class SecondaryWindow final : public juce::DocumentWindow
    {
    public:
        explicit SecondaryWindow(const juce::String& title);
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SecondaryWindow)
    };

    static constexpr int kPanelWidth = 500;
    static constexpr int kPanelHeight = 120;
    static constexpr int kTitleBarHeight = 46;
    static constexpr int kTimerIntervalMs = 50;
    // Restarts of a paused or interrupted download before the update is given up.
    static constexpr uint32_t kMaxDownloadRestarts = 5;
    static constexpr int kRestartPauseMs = 200;

    static constexpr const char* kTitle = "Auto Update";
    static constexpr const char* kDownloadingMessage = "Downloading latest version...";
    static constexpr const char* kInstallingMessage = "Install in progress...";
    static constexpr const char* kUpdateFailedMessage = "Update failed.";
    static constexpr const char* kInstallFailedMessage = "Install failed.";

    // server empty: the build's default resources server. affinity empty: no release channel.
    UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity);
    ~UpdaterWindow() override;

    // Registers the product and starts its download, then shows the window. When the product
    // cannot be updated the process ends with status 1 before anything is shown.
    virtual void Start();
    // Stops the timer and the product events (not called by the program).
    virtual void Stop();
    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;
    // Title-bar close button and the "Quit" button: ends the application's message loop.
    void closeButtonPressed() override;

    bool IsRelaunchRequested() const { return relaunchRequested; }
    bool IsUpdateSucceeded() const { return updateSucceeded; }

    // For tests and snapshots.
    UpdaterPanel& GetPanel() { return panel; }
    // Tests redirect the downloads here, between construction and Start.
    UpdateManager::UpdateManager& GetManager() { return manager; }
    const UpdateManager::ProductKey& GetKey() const { return key; }
    bool IsCloseRequested() const { return closeRequested; }
    bool IsInstallLaunched() const { return installLaunched; }
    uint32_t GetRetryCount() const { return retryCount; }
    // Test seams, never used by the program: what ending the message loop and ending the process
    // with a status do. A test process has one message loop for all its tests and must not end.
    void SetQuitHandlerForTesting(std::function<void()> handler) { quitHandler = std::move(handler); }
    void SetExitHandlerForTesting(std::function<void(int)> handler) { exitHandler = std::move(handler); }

private:
    void StartUnguarded();
    void ReactToStatus();
    void PollStatus();
    void RestartDownload();
    void LaunchInstallerByHand();
    void FinishInstall();
    // "Update failed.": the window closes and the product is relaunched, told not to update.
    void ShowUpdateFailed();
    // "Install failed.": the buttons replace the progress bar; the user decides.
    void ShowInstallFailed();
    // The failure path of the current stage, for an exception caught at a callback's edge.
    void FailFromCallback(const char* where, const char* what);
    UpdateManager::ProductStatus CurrentStatus();

    UpdaterPanel panel;
    SecondaryWindow logWindow;
    UpdateManager::UpdateManager manager;
    bool closeRequested = false;
    UpdateManager::ProductKey key;
    bool relaunchRequested = false;
    bool updateSucceeded = false;
    bool installLaunched = false;
    uint32_t retryCount = 0;

    std::function<void()> quitHandler;
    std::function<void(int)> exitHandler;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterWindow)
};

} // namespace Velmora::Updater
