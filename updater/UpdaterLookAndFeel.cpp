/*
 * Look and feel of the updater window: rounded button backgrounds that lighten when highlighted or
 * pressed, a flat progress bar with text readable on both sides of its fill edge, a title bar with
 * its text centred on the whole window, and the custom cross as close button. Colour lightening,
 * progress clamping and fill width are static helpers, so drawProgressBar and drawButtonBackground
 * share them and tests can check them without a Graphics context.
 */
#include "updater/UpdaterLookAndFeel.h"

#include "updater/UpdaterCloseButton.h"

#include <cmath>

namespace Velmora::Updater
{

namespace
{

constexpr float kButtonHighlightLightening = 0.71428573f;
constexpr float kButtonCornerSize = 4.0f;
constexpr float kActiveTitleBarContrast = 0.05f;
constexpr float kInactiveTitleBarContrast = 0.02f;
constexpr float kActiveTitleTextContrast = 0.7f;
constexpr float kInactiveTitleTextContrast = 0.4f;
constexpr float kTitleFontFactor = 0.4f;
constexpr float kProgressFontFactor = 0.45f;
constexpr float kMinFontHeight = 0.1f;
constexpr float kMaxFontHeight = 10000.0f;
constexpr int kTitleIconX = 25;
constexpr int kTitleIconGap = 4;

// The height is clamped to 0.1 … 10000, so a zero-high or huge component still yields a usable
// font.
juce::Font BoldFont(float height)
{
    return juce::Font(juce::jlimit(kMinFontHeight, kMaxFontHeight, height), juce::Font::bold);
}

// Keeps `factor` of the channel's distance from 255, so a smaller factor lightens more. Channel
// 100 with 0.625 becomes 255 − 0.625 × 155 = 158.125, truncated to 158.
juce::uint8 LightenChannel(juce::uint8 channel, float factor)
{
    return static_cast<juce::uint8>(255.0f - factor * static_cast<float>(255 - channel));
}

} // namespace

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    setColour(juce::ProgressBar::foregroundColourId, juce::Colour(kProgressBarColour));
}

// Alpha is carried over unchanged; only red, green and blue move towards white.
juce::Colour UpdaterLookAndFeel::Lighten(juce::Colour colour, float factor)
{
    return juce::Colour(LightenChannel(colour.getRed(), factor), LightenChannel(colour.getGreen(), factor),
                        LightenChannel(colour.getBlue(), factor), colour.getAlpha());
}

juce::Colour UpdaterLookAndFeel::HighlightedButtonColour(juce::Colour base)
{
    return Lighten(base, kButtonHighlightLightening);
}

// Both NaN and infinities map to 0. The indeterminate −1 clamps to 0 as well, so no fill is drawn
// for it.
double UpdaterLookAndFeel::ClampProgress(double progress)
{
    // A NaN would pass any range check and give an undefined pixel width.
    if (!std::isfinite(progress))
        return 0.0;
    return juce::jlimit(0.0, 1.0, progress);
}

// Truncates: progress 0.5 on a 301-pixel bar fills 150 pixels.
int UpdaterLookAndFeel::FilledWidth(double progress, int width)
{
    return static_cast<int>(ClampProgress(progress) * static_cast<double>(width));
}

void UpdaterLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour,
                                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const juce::Colour colour = shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown
                                    ? HighlightedButtonColour(backgroundColour)
                                    : backgroundColour;

    // The outline is one pixel smaller and offset by half a pixel. A button one pixel wide or
    // high, or smaller, draws nothing.
    const float width = static_cast<float>(button.getWidth()) - 1.0f;
    const float height = static_cast<float>(button.getHeight()) - 1.0f;
    if (width <= 0.0f || height <= 0.0f)
        return;

    const bool flatOnLeft = button.isConnectedOnLeft();
    const bool flatOnRight = button.isConnectedOnRight();
    const bool flatOnTop = button.isConnectedOnTop();
    const bool flatOnBottom = button.isConnectedOnBottom();

    juce::Path outline;
    // A corner is rounded only when neither side meeting at it is connected to a neighbour. For
    // example, a button connected on the left gets square top-left and bottom-left corners.
    outline.addRoundedRectangle(0.5f, 0.5f, width, height, kButtonCornerSize, kButtonCornerSize,
                                !(flatOnLeft || flatOnTop), !(flatOnRight || flatOnTop),
                                !(flatOnLeft || flatOnBottom), !(flatOnRight || flatOnBottom));
    g.setColour(colour);
    g.fillPath(outline);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& progressBar, int width,
                                         int height, double progress, const juce::String& textToShow)
{
    g.fillAll(progressBar.findColour(juce::ProgressBar::backgroundColourId));

    const double clamped = ClampProgress(progress);
    const int filled = FilledWidth(clamped, width);
    g.setColour(progressBar.findColour(juce::ProgressBar::foregroundColourId));
    g.fillRect(0, 0, filled, height);

    if (textToShow.isEmpty())
        return;

    // The text is 0.45 of the bar's height.
    g.setFont(BoldFont(static_cast<float>(height) * kProgressFontFactor));
    // The text is drawn twice, each copy clipped to one side of the fill edge, so that it stays
    // readable on both the bar and the background.
    {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(0, 0, filled, height);
        g.setColour(juce::Colour(kFilledTextColour));
        // Each copy is laid out over the full bar width, so the two clipped halves line up
        // exactly.
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
    {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(filled, 0, static_cast<int>((1.0 - clamped) * static_cast<double>(width)), height);
        g.setColour(juce::Colour(kEmptyTextColour));
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

void UpdaterLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w,
                                                    int h, int /*titleSpaceX*/, int titleSpaceW,
                                                    const juce::Image* icon, bool /*drawTitleTextOnLeft*/)
{
    const bool isActive = window.isActiveWindow();
    const juce::Colour background = window.getBackgroundColour();
    // The active window's title bar stands out more from the background (0.05) than an inactive
    // one (0.02).
    g.fillAll(background.contrasting(isActive ? kActiveTitleBarContrast : kInactiveTitleBarContrast));

    const juce::Font font = BoldFont(static_cast<float>(h) * kTitleFontFactor);
    g.setFont(font);

    // The width reserved for the title covers the name plus the icon, capped at the space JUCE
    // allows for the title.
    int titleWidth = static_cast<int>(std::ceil(font.getStringWidthFloat(window.getName())));
    int iconWidth = 0;
    int iconHeight = 0;
    if (icon != nullptr && icon->getHeight() > 0)
    {
        // The icon is scaled to the font height, keeping its aspect ratio. A 64 by 64 icon with a
        // 12-pixel font becomes 12 wide, plus the 4-pixel gap, giving 16.
        iconHeight = static_cast<int>(font.getHeight());
        iconWidth = icon->getWidth() * iconHeight / icon->getHeight() + kTitleIconGap;
        titleWidth += iconWidth;
    }
    titleWidth = juce::jmin(titleSpaceW, titleWidth);

    // An icon with zero height is skipped here, just as its width was left out of the title above.
    if (icon != nullptr && icon->getHeight() > 0)
    {
        juce::Graphics::ScopedSaveState state(g);
        g.setOpacity(isActive ? 1.0f : 0.6f);
        g.drawImageWithin(*icon, kTitleIconX, (h - iconHeight) / 2, iconWidth, iconHeight,
                          juce::RectanglePlacement::centred, false);
    }

    // A text colour set explicitly on the window or on this look and feel wins. Otherwise the text
    // contrasts with the background, more strongly when the window is active.
    if (window.isColourSpecified(juce::DocumentWindow::textColourId) ||
        isColourSpecified(juce::DocumentWindow::textColourId))
        g.setColour(window.findColour(juce::DocumentWindow::textColourId));
    else
        g.setColour(background.contrasting(isActive ? kActiveTitleTextContrast : kInactiveTitleTextContrast));

    // Centred on the whole window, not on the space left between the title-bar buttons.
    g.drawText(window.getName(), (w - titleWidth) / 2, 0, titleWidth, h, juce::Justification::centredLeft,
               true);
}

// Only the close button is replaced. Every other button type comes from LookAndFeel_V3, and each
// is returned as a newly allocated object, as the base class does.
juce::Button* UpdaterLookAndFeel::createDocumentWindowButton(int buttonType)
{
    if (buttonType == juce::DocumentWindow::closeButton)
        return new UpdaterCloseButton(UpdaterCloseButton::CrossShape());
    return juce::LookAndFeel_V3::createDocumentWindowButton(buttonType);
}

} // namespace Velmora::Updater
