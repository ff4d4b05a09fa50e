/*
 * Lays out the updater window's content: a status label, a progress bar, and two buttons hidden
 * until ShowButtons swaps them in for the bar. The bar holds a reference to the panel's progress
 * field. SetProgress writes that field, then calls Refresh, which repaints only when the drawn
 * picture changes. Status text arrives as Latin-1 bytes and is converted to UTF-8 before it
 * reaches the label.
 */
#include "updater/UpdaterPanel.h"

#include "updater/UpdaterLookAndFeel.h"

#include <utility>

namespace Velmora::Updater
{

namespace
{

constexpr int kMaxBarHeight = 40;
constexpr int kBarMargin = 25;
constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 30;
constexpr int kButtonBottomOffset = 55;

void StyleButton(juce::TextButton& button, juce::Button::Listener* listener)
{
    button.addListener(listener);
    button.setColour(juce::TextButton::buttonColourId, juce::Colour(UpdaterPanel::kButtonColour));
    button.setColour(juce::TextButton::buttonOnColourId, juce::Colour(UpdaterPanel::kButtonColour));
    button.setColour(juce::TextButton::textColourOffId, juce::Colour(UpdaterPanel::kButtonTextColour));
    button.setColour(juce::TextButton::textColourOnId, juce::Colour(UpdaterPanel::kButtonTextColour));
}

} // namespace

std::string Latin1ToUtf8(const std::string& latin1)
{
    std::string utf8;
    // Each input byte yields at most two output bytes.
    utf8.reserve(latin1.size() * 2);
    for (const char c : latin1)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
        {
            utf8.push_back(c);
        }
        else
        {
            // A byte of 0x80 or more splits into a lead and a continuation byte: 0xE9 gives 0xC0|3
            // = 0xC3 and 0x80|0x29 = 0xA9.
            utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return utf8;
}

// shown starts as a copy of the bound value, so the panel's progress must already be initialised;
// it is declared before progressBar, so it is.
UpdaterProgressBar::UpdaterProgressBar(double& bound) : juce::ProgressBar(bound), value(bound), shown(bound)
{
}

std::pair<int, int> UpdaterProgressBar::Picture(double progress, int width)
{
    // 0.456 gives 46, while -1 (indeterminate) gives -1 and so no text.
    const int percent = progress >= 0.0 && progress <= 1.0 ? juce::roundToInt(progress * 100.0) : -1;
    return {UpdaterLookAndFeel::FilledWidth(progress, width), percent};
}

void UpdaterProgressBar::Refresh()
{
    // Both pictures are computed before shown is overwritten. A step from 0.451 to 0.452 at width
    // 450 keeps 202 px and 45%, so nothing repaints, but shown still takes the new value.
    const bool changed = Picture(value, getWidth()) != Picture(shown, getWidth());
    shown = value;
    if (!changed)
        return;
    repaint();
    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent(juce::AccessibilityEvent::valueChanged);
}

void UpdaterProgressBar::paint(juce::Graphics& g)
{
    // The text JUCE's bar shows by default: the rounded percentage while the value is in 0...1.
    const int percent = Picture(shown, getWidth()).second;
    const juce::String text = percent >= 0 ? juce::String(percent) + "%" : juce::String();
    getLookAndFeel().drawProgressBar(g, *this, getWidth(), getHeight(), shown, text);
}

UpdaterPanel::UpdaterPanel(const juce::String& name, std::function<void()> launchCallback,
                           std::function<void()> quitCallback)
    : juce::Component(name), message("message", juce::String()), progressBar(progress),
      launchButton("Launch Installer"), quitButton("Quit"), onLaunch(std::move(launchCallback)),
      onQuit(std::move(quitCallback))
{
    message.setJustificationType(juce::Justification::centred);
    StyleButton(launchButton, this);
    StyleButton(quitButton, this);
    addAndMakeVisible(message);
    addAndMakeVisible(progressBar);
    // Hidden at first; ShowButtons makes them visible in place of the bar.
    addChildComponent(launchButton);
    addChildComponent(quitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    launchButton.removeListener(this);
    quitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& text)
{
    message.setText(juce::String(juce::CharPointer_UTF8(Latin1ToUtf8(text).c_str())),
                    juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double value)
{
    progress = value;
    progressBar.Refresh();
}

void UpdaterPanel::ShowButtons(bool show)
{
    launchButton.setVisible(show);
    quitButton.setVisible(show);
    progressBar.setVisible(!show);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // With h = 120, the bar height is min(60, 40) = 40, placing the bar at y = 120 - 40 - 25 = 55.
    const int barHeight = juce::jmin(h / 2, kMaxBarHeight);
    message.setBounds(0, 0, w, h / 2);
    message.setFont(juce::Font(kMessageFontHeight));
    progressBar.setBounds(kBarMargin, h - barHeight - kBarMargin, w - 2 * kBarMargin, barHeight);
    // At w = 500, the buttons centre on 125 and 375, giving x = 70 and 320.
    launchButton.setBounds(w / 4 - kButtonWidth / 2, h - kButtonBottomOffset, kButtonWidth, kButtonHeight);
    quitButton.setBounds(3 * w / 4 - kButtonWidth / 2, h - kButtonBottomOffset, kButtonWidth, kButtonHeight);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    if (button == &launchButton)
    {
        // An empty callback makes the click do nothing.
        if (onLaunch)
            onLaunch();
    }
    else if (button == &quitButton)
    {
        if (onQuit)
            onQuit();
    }
}

} // namespace Velmora::Updater
