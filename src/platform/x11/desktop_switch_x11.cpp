// One X display has one desktop that receives input: there is nothing to switch to.
#include "platform/desktop_switch.h"

namespace px::platform {

bool SwitchToInputDesktop() { return true; }

}  // namespace px::platform
