/*
 * Keeps the affinity header name in hidden form and reveals a plain copy at each call.
 */
#include "updater/AffinityHeader.h"

#include "basictools/HiddenText.h"

namespace Velmora
{

namespace
{
constexpr auto kAffinityHeaderName = VELMORA_HIDDEN("X-Vm-Channel");
static_assert(kAffinityHeaderName.Size() == 12);
} // namespace

std::string GetAffinityHeaderName()
{
    return kAffinityHeaderName.Reveal();
}

} // namespace Velmora
