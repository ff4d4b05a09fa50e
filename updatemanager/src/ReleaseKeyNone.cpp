#include "basictools/Rc4.h"

namespace Velmora::UpdateManager
{

// No release key: what every program gets that does not link a key of its own (tests, tools). The
// updater links the source generated from its key setting, whose definition takes the place of
// this one (cmake/core/release_key.cmake).
extern const ::Velmora::EncipheredSet kReleasePublicKey __attribute__((weak));
const ::Velmora::EncipheredSet kReleasePublicKey{"no release key here", nullptr, 0};

} // namespace Velmora::UpdateManager
