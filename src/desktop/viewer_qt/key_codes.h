// Local Qt keys as the virtual-key numbers the viewer link sends.
#pragma once

#include <QKeyEvent>

namespace px {

// The virtual-key number of the key a Qt key event reports; 0 for keys without
// one. A character typed with Shift counts as its unshifted key (Shift travels
// as its own key), on the US layout's placement of the symbols.
int VirtualKeyOf(const QKeyEvent& event);

// Virtual keys the window itself looks at.
inline constexpr int kVkLWin = 91, kVkRWin = 92, kVkW = 87, kVkS = 83;

}  // namespace px
