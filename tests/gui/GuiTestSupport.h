#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace GuiTest
{

// Runs the message loop until done() holds or the time is up; returns done().
inline bool DispatchUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    const juce::uint32 end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return done();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    return true;
}

// Runs the message loop until every message posted before this call has been handled.
inline bool DispatchPending(int timeoutMs = 5000)
{
    auto reached = std::make_shared<bool>(false);
    juce::MessageManager::callAsync([reached] { *reached = true; });
    return DispatchUntil([reached] { return *reached; }, timeoutMs);
}

// A transparent ARGB image to draw into.
inline juce::Image BlankImage(int width, int height)
{
    return juce::Image(juce::Image::ARGB, width, height, true);
}

// The bounds of pixels inside area that satisfy the predicate.
inline juce::Rectangle<int> MatchingBounds(const juce::Image& image, juce::Rectangle<int> area,
                                           const std::function<bool(juce::Colour)>& matches)
{
    int left = area.getRight(), top = area.getBottom(), right = -1, bottom = -1;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (matches(image.getPixelAt(x, y)))
            {
                left = juce::jmin(left, x);
                right = juce::jmax(right, x);
                top = juce::jmin(top, y);
                bottom = juce::jmax(bottom, y);
            }
    if (right < 0)
        return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

// The smallest rectangle holding every pixel whose alpha is above the threshold (empty if none).
inline juce::Rectangle<int> OpaqueBounds(const juce::Image& image, juce::uint8 minAlpha = 128)
{
    return MatchingBounds(image, image.getBounds(),
                          [minAlpha](juce::Colour colour) { return colour.getAlpha() > minAlpha; });
}

} // namespace GuiTest
