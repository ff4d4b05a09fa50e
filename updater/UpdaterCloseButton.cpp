/*
 * Draws the title-bar close button as a cross path scaled into a square centred on the button. The
 * square shrinks a little while the button is held down, and the cross turns grey under the mouse.
 * The static helpers compute the radius, the square and the colour from the button's size and
 * state, so paintButton only combines them and tests can check each rule without painting.
 */
#include "updater/UpdaterCloseButton.h"

#include "updater/UpdaterLookAndFeel.h"

namespace Velmora::Updater
{

namespace
{

constexpr float kCrossThickness = 0.168f;
constexpr float kRadiusFactor = 0.65f;
constexpr float kPressedRadiusFactor = 0.6f;
constexpr float kCrossAreaFactor = 1.1f;
constexpr float kMouseOverLightening = 0.625f;

} // namespace

UpdaterCloseButton::UpdaterCloseButton(const juce::Path& crossShape)
    : juce::Button("close"), shape(crossShape)
{
}

// A 40 by 30 button gives half 15 and radius 9.75, or 9 when pressed.
juce::Path UpdaterCloseButton::CrossShape()
{
    juce::Path cross;
    cross.addLineSegment(juce::Line<float>(0.0f, 0.0f, 1.0f, 1.0f), kCrossThickness);
    cross.addLineSegment(juce::Line<float>(1.0f, 0.0f, 0.0f, 1.0f), kCrossThickness);
    return cross;
}

float UpdaterCloseButton::Radius(int width, int height, bool pressed)
{
    const float half = juce::jmin(static_cast<float>(width) * 0.5f, static_cast<float>(height) * 0.5f);
    return half * (pressed ? kPressedRadiusFactor : kRadiusFactor);
}

// For 40 by 30 unpressed, side = 1.1 × 9.75 = 10.725 and the square starts at (14.64, 9.64).
juce::Rectangle<float> UpdaterCloseButton::CrossArea(int width, int height, bool pressed)
{
    const float r = Radius(width, height, pressed);
    const float side = kCrossAreaFactor * r;
    return {static_cast<float>(width) * 0.5f - side * 0.5f, static_cast<float>(height) * 0.5f - side * 0.5f,
            side, side};
}

// Lightening black by 0.625 gives 255 − 0.625 × 255 = 95.6, truncated to 95 per channel.
juce::Colour UpdaterCloseButton::CrossColour(bool mouseOver)
{
    const juce::Colour black(0xFF000000);
    return mouseOver ? UpdaterLookAndFeel::Lighten(black, kMouseOverLightening) : black;
}

void UpdaterCloseButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                                     bool shouldDrawButtonAsDown)
{
    const juce::Rectangle<float> area = CrossArea(getWidth(), getHeight(), shouldDrawButtonAsDown);
    g.setColour(CrossColour(shouldDrawButtonAsHighlighted));
    // True keeps the cross's proportions while fitting it into the square.
    g.fillPath(shape, shape.getTransformToScaleToFit(area, true));
}

} // namespace Velmora::Updater
