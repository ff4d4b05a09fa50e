#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater
{

// The title-bar close button: a plain cross, darker than the title bar, lighter under the mouse.
class UpdaterCloseButton final : public juce::Button
{
public:
    // The default shape is the diagonal cross of the updater's title bar.
    explicit UpdaterCloseButton(const juce::Path& shape = CrossShape());

    // Two segments across the unit square, 0.168 thick.
    static juce::Path CrossShape();

    // Radius of the button's drawing area: 0.65 of the half of the smaller side, 0.6 when pressed.
    static float Radius(int width, int height, bool pressed);
    // The square the cross is fitted into: side 1.1 r, centred on the button.
    static juce::Rectangle<float> CrossArea(int width, int height, bool pressed);
    // Black, or 0xFF5F5F5F under the mouse.
    static juce::Colour CrossColour(bool mouseOver);

    // Public so that tests can paint the button in any state without a mouse.
    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;

private:
    juce::Path shape;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterCloseButton)
};

} // namespace Velmora::Updater
