#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Velmora::Updater
{

// The content of the updater window: one status line, a progress bar and, after a failed install,
// two buttons. Used on the message thread only.
class UpdaterPanel final : public juce::Component, public juce::Button::Listener
{
public:
    static constexpr juce::uint32 kButtonColour = 0xFF47464D;
    static constexpr juce::uint32 kButtonTextColour = 0xFFFFFFFF;
    static constexpr float kMessageFontHeight = 20.0f;

    UpdaterPanel(const juce::String& name, std::function<void()> onLaunch, std::function<void()> onQuit);
    ~UpdaterPanel() override;

    // The bytes of text are Latin-1 characters. The label tells its listeners asynchronously.
    void SetMessage(const std::string& text);
    // 0...1, or -1 for an indeterminate bar.
    void SetProgress(double value);
    // The buttons replace the progress bar, or the other way round.
    void ShowButtons(bool show);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // Read access for the window's tests and snapshots.
    const juce::Label& GetMessageLabel() const { return message; }
    const juce::ProgressBar& GetProgressBar() const { return progressBar; }
    double GetProgress() const { return progress; }
    juce::TextButton& GetLaunchButton() { return launchButton; }
    juce::TextButton& GetQuitButton() { return quitButton; }

private:
    juce::Label message;
    double progress = 0.0;
    juce::ProgressBar progressBar;
    juce::TextButton launchButton;
    juce::TextButton quitButton;
    std::function<void()> onLaunch;
    std::function<void()> onQuit;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterPanel)
};

// Each byte becomes the character of the same number (bytes from 128 on take two bytes in UTF-8).
std::string Latin1ToUtf8(const std::string& latin1);

} // namespace Velmora::Updater
