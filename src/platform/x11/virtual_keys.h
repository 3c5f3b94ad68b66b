// Virtual-key numbers of the wire mapped to X keysyms.
#pragma once

#include <cstdint>

namespace px::platform::x11 {

// The keysym a virtual-key number stands for; 0 when this keyboard has no such key.
std::uint32_t KeysymForVirtualKey(int virtualKey);

}  // namespace px::platform::x11
