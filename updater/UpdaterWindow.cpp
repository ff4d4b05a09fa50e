#include "updater/UpdaterWindow.h"

#include "basictools/CLog.h"
#include "updater/AffinityHeader.h"
#include "updater/CommandLine.h"

#include <cstdlib>
#include <exception>

#ifndef UPDATER_DEFAULT_SERVER
#error "UPDATER_DEFAULT_SERVER must name the build's default resources server"
#endif

namespace Velmora::Updater
{

using UpdateManager::ProductChangedEvent;

namespace
{

constexpr const char* kProductType = "soft";
constexpr const char* kPlatform = "mac";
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
          "main", [this] { flow.LaunchInstallerByHand(); }, [this] { closeButtonPressed(); }),
      logWindow("Log window"), manager("", ServerOrDefault(server), kPlatform, 0), key(sku, kProductType),
      view(*this), flow(manager, key, view), quitHandler(EndMessageLoop), exitHandler(EndProcess)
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
    const std::optional<std::string> failure = RunCatchingAll([this] { StartUnguarded(); });
    if (!failure)
        return;
    Log()->Log(kInitCategory, LogLevel::Except, "Updater start failed for ", key.sku, ": ", *failure);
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

    // Without a screen the window cannot be shown (JUCE would crash placing it): nothing can be
    // done, and the server need not be asked.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        Log()->Log(kInitCategory, LogLevel::Error, "No display to show the updater window on");
        exitHandler(kExitCannotUpdate);
        return;
    }

    // Registers the product, asks the server and starts the download; says why when it cannot.
    if (!flow.Begin(this))
    {
        exitHandler(kExitCannotUpdate);
        return;
    }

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
    flow.ReactToStatus();
}

void UpdaterWindow::timerCallback()
{
    if (flow.Tick())
        closeButtonPressed();
}

void UpdaterWindow::closeButtonPressed()
{
    // Nothing more is polled once the loop is asked to end.
    stopTimer();
    quitHandler();
}

void UpdaterWindow::PanelView::SetMessage(const std::string& text)
{
    window.panel.SetMessage(text);
}

void UpdaterWindow::PanelView::SetProgress(double value)
{
    window.panel.SetProgress(value);
}

void UpdaterWindow::PanelView::ShowButtons(bool show)
{
    window.panel.ShowButtons(show);
}

void UpdaterWindow::PanelView::Close()
{
    window.closeButtonPressed();
}

void UpdaterWindow::PanelView::Pause(int milliseconds)
{
    juce::Thread::sleep(milliseconds);
}

void UpdaterWindow::PanelView::InstallerOpened()
{
    window.setAlwaysOnTop(false);
}

} // namespace Velmora::Updater
