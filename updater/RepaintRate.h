#pragma once

namespace Velmora::Updater
{

// How often a window of this program looks for pending repaints, at most.
inline constexpr double kMaxRepaintRateHz = 20.0;

// JUCE on X11 gives every native window a timer that looks for pending repaints at the display's
// refresh rate, or 100 times a second when the display reports none (Xvfb, many VNC servers).
// Each tick wakes the process, even when nothing is to be drawn: for a window whose content changes
// a few times a second that is most of what it costs while it waits. Every display known now is
// recorded with at most `hz`; windows created afterwards (and a window moved or recreated, which
// reads the rate again) tick at that rate. Call on the message thread before creating the window.
void LimitRepaintRate(double hz = kMaxRepaintRateHz);

} // namespace Velmora::Updater
