#pragma once

#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Velmora::Updater
{

// The application object: reads the command line, installs the look and feel, owns the window,
// and at shutdown hands the window's answers (relaunch? success?) to main's exit path.
class JUCEUpdaterApplication final : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication();
    ~JUCEUpdaterApplication() override;

    // The raw process arguments, kept by main before JUCE starts: JUCE's joined command-line text
    // loses the boundaries between arguments.
    static void SetProcessArguments(int argc, const char* const* argv);

    // The factory main gives to JUCE.
    static juce::JUCEApplicationBase* Create();

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void memoryWarningReceived() override;
    bool backButtonPressed() override;

    UpdaterLookAndFeel* GetLookAndFeel() const { return lookAndFeel.get(); }
    UpdaterWindow* GetWindow() const { return window.get(); }

private:
    std::unique_ptr<UpdaterLookAndFeel> lookAndFeel;
    // Created in initialise, read and deleted in shutdown.
    std::unique_ptr<UpdaterWindow> window;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(JUCEUpdaterApplication)
};

} // namespace Velmora::Updater
