#pragma once

#include "updatemanager/src/Events.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductStatus.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Velmora::UpdateManager
{
class UpdateManager;
}

namespace Velmora::Updater
{

// What the updater window shows. The flow below decides; the window draws.
// Log categories of the application.
constexpr const char* kInitCategory = "init";
constexpr const char* kUpdateCategory = "update_manager";

// The edge of every callback that JUCE (or the window) runs for us: no exception may cross it.
// Runs `body`; when it throws, the text of what it threw (a fixed text for anything that is not a
// standard exception). The caller turns that into the outcome of its stage.
std::optional<std::string> RunCatchingAll(const std::function<void()>& body);

class UpdateView
{
public:
    virtual ~UpdateView() = default;
    virtual void SetMessage(const std::string& text) = 0;
    // 0 to 1, or -1 for an indeterminate bar.
    virtual void SetProgress(double value) = 0;
    // Shows or hides the two buttons, and does the opposite to the progress bar.
    virtual void ShowButtons(bool show) = 0;
    // Ends the message loop, as the window's close button does.
    virtual void Close() = 0;
    // Blocks the calling thread: the pause after a download restart.
    virtual void Pause(int milliseconds) = 0;
    // The installer has been opened for the user: the window stops covering it.
    virtual void InstallerOpened() = 0;
};

// The updater window's work for its one product: register it, download and install its latest
// release, follow its status, and leave two answers for the exit path (relaunch? success?). It
// holds no display resource, so that it runs and is tested without one.
//
// Threads: every operation runs on the one thread that drives the manager (the GUI message thread
// in the program). The manager fires its events synchronously inside Tick, so ReactToStatus runs
// there too. The install thread writes the record's status and progress meanwhile; both are
// atomic and only read here.
//
// No exception leaves ReactToStatus, Tick or LaunchInstallerByHand: each is caught, logged, and
// turned into the failure the view already shows at that stage.
class UpdateFlow final
{
public:
    // Restarts of a paused or interrupted download before the update is given up.
    static constexpr uint32_t kMaxDownloadRestarts = 5;
    static constexpr int kRestartPauseMs = 200;

    static constexpr const char* kDownloadingMessage = "Downloading latest version...";
    static constexpr const char* kInstallingMessage = "Install in progress...";
    static constexpr const char* kUpdateFailedMessage = "Update failed.";
    static constexpr const char* kInstallFailedMessage = "Install failed.";

    UpdateFlow(UpdateManager::UpdateManager& manager, const UpdateManager::ProductKey& key, UpdateView& view);

    // Registers the product (which asks the server) and the listener for its events, takes the
    // product's lock and starts a fresh download. False, with one error line, when the product
    // cannot be updated: it is unknown, its status is "unknown" or "error", another updater holds
    // it, or its download cannot start. The listener stays registered only on success.
    bool Begin(IEventListener<UpdateManager::ProductChangedEvent>* listener);

    // The reaction to an event of the product (its content is not used: the status is re-read).
    void ReactToStatus();
    // One step of the timer: the manager's own step (which fires the events), then what is polled.
    // True when the view is to close.
    bool Tick();
    // The "Launch Installer" button.
    void LaunchInstallerByHand();
    // The failure path of the current stage, for an exception caught at the edge of a callback.
    void FailFromCallback(const char* where, const std::string& what);

    bool IsCloseRequested() const { return closeRequested; }
    bool IsRelaunchRequested() const { return relaunchRequested; }
    bool IsUpdateSucceeded() const { return updateSucceeded; }
    bool IsInstallLaunched() const { return installLaunched; }
    uint32_t GetRetryCount() const { return retryCount; }

private:
    // Runs one callback; an exception it lets out takes the failure path of the current stage.
    void Guarded(const char* where, const std::function<void()>& body);
    void React();
    void PollStatus();
    void RestartDownload();
    void FinishInstall();
    // "Update failed.": the view closes and the product is relaunched, told not to update.
    void ShowUpdateFailed();
    // "Install failed.": the buttons replace the progress bar; the user decides.
    void ShowInstallFailed();
    UpdateManager::ProductStatus CurrentStatus();

    UpdateManager::UpdateManager& manager;
    UpdateManager::ProductKey key;
    UpdateView& view;
    bool closeRequested = false;
    bool relaunchRequested = false;
    bool updateSucceeded = false;
    bool installLaunched = false;
    uint32_t retryCount = 0;
};

} // namespace Velmora::Updater
