#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>
#include <utility>

namespace Velmora::Updater
{

// JUCE's progress bar looks at its value every 30 ms, and repaints at every look while the value is
// outside 0...1 (for an animation this look and feel does not draw). This one is told of each new
// value by its panel and repaints only when what it draws changes: the filled width or the
// percentage shown. The value it draws is the one last given, without the easing of JUCE's bar.
class UpdaterProgressBar final : public juce::ProgressBar
{
public:
    explicit UpdaterProgressBar(double& value);

    // The bound value has changed: repaint when that changes the picture.
    void Refresh();
    // The value the bar draws.
    double GetShownValue() const { return shown; }

protected:
    void paint(juce::Graphics& g) override;
    // Without JUCE's polling timer.
    void visibilityChanged() override {}

private:
    // What the bar draws for a value at a width: the filled pixels and the percentage (-1: none).
    static std::pair<int, int> Picture(double value, int width);

    double& value;
    double shown;
};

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
    const UpdaterProgressBar& GetProgressBar() const { return progressBar; }
    double GetProgress() const { return progress; }
    juce::TextButton& GetLaunchButton() { return launchButton; }
    juce::TextButton& GetQuitButton() { return quitButton; }

private:
    juce::Label message;
    double progress = 0.0;
    UpdaterProgressBar progressBar;
    juce::TextButton launchButton;
    juce::TextButton quitButton;
    std::function<void()> onLaunch;
    std::function<void()> onQuit;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterPanel)
};

// Each byte becomes the character of the same number (bytes from 128 on take two bytes in UTF-8).
std::string Latin1ToUtf8(const std::string& latin1);

} // namespace Velmora::Updater
