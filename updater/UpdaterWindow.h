#pragma once

#include "updatemanager/src/Events.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/UpdateManager.h"
#include "updater/UpdateFlow.h"
#include "updater/UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Velmora::Updater
{

// The updater's one window. It owns the update manager, registers the product, downloads and
// installs its latest release, and leaves two answers for the exit path: relaunch the product?
// did the update succeed? The decisions are the UpdateFlow's; the window draws them.
//
// Threads: everything runs on the GUI message thread. The manager fires its events synchronously
// from Update and ProcessInstallResults, which the 50 ms timer calls, so OnEvent runs inside the
// timer callback. Downloads and install jobs run on their own threads and are only polled.
//
// No exception leaves a JUCE callback (Start, the timer, OnEvent, the buttons): each is caught
// there, logged, and turned into the failure the window already shows at that stage.
class UpdaterWindow final : public juce::DocumentWindow,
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
    static constexpr uint32_t kMaxDownloadRestarts = UpdateFlow::kMaxDownloadRestarts;
    static constexpr int kRestartPauseMs = UpdateFlow::kRestartPauseMs;

    static constexpr const char* kTitle = "Auto Update";
    static constexpr const char* kDownloadingMessage = UpdateFlow::kDownloadingMessage;
    static constexpr const char* kInstallingMessage = UpdateFlow::kInstallingMessage;
    static constexpr const char* kUpdateFailedMessage = UpdateFlow::kUpdateFailedMessage;
    static constexpr const char* kInstallFailedMessage = UpdateFlow::kInstallFailedMessage;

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

    bool IsRelaunchRequested() const { return flow.IsRelaunchRequested(); }
    bool IsUpdateSucceeded() const { return flow.IsUpdateSucceeded(); }

    // For tests and snapshots.
    UpdaterPanel& GetPanel() { return panel; }
    // Tests redirect the downloads here, between construction and Start.
    UpdateManager::UpdateManager& GetManager() { return manager; }
    const UpdateManager::ProductKey& GetKey() const { return key; }
    bool IsCloseRequested() const { return flow.IsCloseRequested(); }
    bool IsInstallLaunched() const { return flow.IsInstallLaunched(); }
    uint32_t GetRetryCount() const { return flow.GetRetryCount(); }
    // Test seams, never used by the program: what ending the message loop and ending the process
    // with a status do. A test process has one message loop for all its tests and must not end.
    void SetQuitHandlerForTesting(std::function<void()> handler) { quitHandler = std::move(handler); }
    void SetExitHandlerForTesting(std::function<void(int)> handler) { exitHandler = std::move(handler); }

private:
    // What the flow decides, drawn on the panel.
    class PanelView final : public UpdateView
    {
    public:
        explicit PanelView(UpdaterWindow& owner) : window(owner) {}
        void SetMessage(const std::string& text) override;
        void SetProgress(double value) override;
        void ShowButtons(bool show) override;
        void Close() override;
        void Pause(int milliseconds) override;
        void InstallerOpened() override;

    private:
        UpdaterWindow& window;
    };

    void StartUnguarded();

    UpdaterPanel panel;
    SecondaryWindow logWindow;
    UpdateManager::UpdateManager manager;
    UpdateManager::ProductKey key;
    PanelView view;
    // The status handling: flags, restarts, install; the window only draws and ticks it.
    UpdateFlow flow;

    std::function<void()> quitHandler;
    std::function<void(int)> exitHandler;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterWindow)
};

} // namespace Velmora::Updater
