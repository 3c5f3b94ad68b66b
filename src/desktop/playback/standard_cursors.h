// Local images of the standard cursor numbers, for drawing a remote standard pointer into the
// picture. Monochrome shapes in the AND/XOR layout: the mask is twice as high, AND rows on top,
// XOR rows below; there is no colour image.
#pragma once

#include "desktop/playback/bitmap.h"

namespace px {

struct TPxCursorShape {
  int HotX = 0;
  int HotY = 0;
  TPxBitmap Mask;
};

// The shape of standard cursor number (0..22); false for any other number. Numbers without a
// shape of their own here use the arrow; 1 ("no pointer") is an invisible shape.
bool LoadStandardCursor(int number, TPxCursorShape& out);

}  // namespace px
