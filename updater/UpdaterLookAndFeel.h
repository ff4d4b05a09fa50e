#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater
{

// The updater's drawing: a flat title bar with a centred title and a plain cross, flat rounded
// text buttons and a flat progress bar whose text changes colour where the bar is filled.
class UpdaterLookAndFeel final : public juce::LookAndFeel_V3
{
public:
    static constexpr juce::uint32 kProgressBarColour = 0xFF00BCFA;
    static constexpr juce::uint32 kFilledTextColour = 0xFF000000;
    static constexpr juce::uint32 kEmptyTextColour = 0xFFFFFFFF;

    UpdaterLookAndFeel();

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& progressBar, int width, int height,
                         double progress, const juce::String& textToShow) override;
    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                    int titleSpaceX, int titleSpaceW, const juce::Image* icon,
                                    bool drawTitleTextOnLeft) override;
    juce::Button* createDocumentWindowButton(int buttonType) override;

    // Each colour channel c becomes 255 - (255 - c) * factor, the alpha is kept (the result is
    // truncated, as juce::Colour::brighter does).
    static juce::Colour Lighten(juce::Colour colour, float factor);
    // The text buttons' colour while under the mouse or pressed.
    static juce::Colour HighlightedButtonColour(juce::Colour base);
    // The progress clamped to 0...1; an indeterminate (negative) or non-finite value gives 0.
    static double ClampProgress(double progress);
    // Width of the filled part of a bar of the given width.
    static int FilledWidth(double progress, int width);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterLookAndFeel)
};

} // namespace Velmora::Updater
