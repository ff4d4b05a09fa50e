#include "updater/RepaintRate.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater
{

void LimitRepaintRate(double hz)
{
    // The desktop hands its displays out read-only, but owns them as a modifiable object, and this
    // record is only read to pick the rate of that timer. A later refresh of the displays (a screen
    // added or rescaled) restores the reported rates for windows created after it.
    auto& displays = const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays());
    for (auto& display : displays.displays)
        if (!display.verticalFrequencyHz || *display.verticalFrequencyHz > hz)
            display.verticalFrequencyHz = hz;
}

} // namespace Velmora::Updater
