/*
 * Builds the monochrome pointer images for standard cursor numbers from small character pictures.
 * Shape turns one picture into a hot spot and an AND/XOR mask, and LoadStandardCursor picks the
 * picture for a number.
 */
#include "desktop/playback/standard_cursors.h"

#include <cstring>

namespace px {

namespace {

// '.' screen shows through, 'X' black, 'o' white, '~' screen inverted.
const char* const kArrow[] = {
    "X...........", "XX..........", "XoX.........", "XooX........", "XoooX.......", "XooooX......",
    "XoooooX.....", "XooooooX....", "XoooooooX...", "XooooooooX..", "XoooooooooX.", "XooooooXXXXX",
    "XoooXooX....", "XooX.XooX...", "XoX..XooX...", "XX....XooX..", "X.....XooX..", ".......XooX.",
    ".......XX...",
};
const char* const kIBeam[] = {
    "~~~.~~~", "...~...", "...~...", "...~...", "...~...", "...~...", "...~...", "...~...",
    "...~...", "...~...", "...~...", "...~...", "...~...", "...~...", "...~...", "~~~.~~~",
};
const char* const kCross[] = {
    ".......~.......", ".......~.......", ".......~.......", ".......~.......", ".......~.......",
    ".......~.......", ".......~.......", "~~~~~~~.~~~~~~~", ".......~.......", ".......~.......",
    ".......~.......", ".......~.......", ".......~.......", ".......~.......", ".......~.......",
};
const char* const kNone[] = {"."};

// All rows must be as wide as the first, since the width comes from rows[0]. A set bit is stored
// as white 0xFFFFFFFF and a clear one as opaque black 0xFF000000. The AND half fills rows 0..h-1
// and the XOR half rows h..2h-1.
template <std::size_t N>
TPxCursorShape Shape(const char* const (&rows)[N], int hotX, int hotY) {
  TPxCursorShape s;
  s.HotX = hotX;
  s.HotY = hotY;
  const int w = static_cast<int>(std::strlen(rows[0])), h = static_cast<int>(N);
  s.Mask.Width = w;
  s.Mask.Height = 2 * h;
  s.Mask.Pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(2 * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const char c = rows[y][x];
      // The characters map to AND and XOR bits like this: '.' gives 1,0 (screen kept), 'X' 0,0
      // (black), 'o' 0,1 (white) and '~' 1,1 (screen inverted).
      const bool andBit = c == '.' || c == '~', xorBit = c == 'o' || c == '~';
      s.Mask.Pixels[static_cast<std::size_t>(y * w + x)] = andBit ? 0xFFFFFFFFu : 0xFF000000u;
      s.Mask.Pixels[static_cast<std::size_t>((y + h) * w + x)] = xorBit ? 0xFFFFFFFFu : 0xFF000000u;
    }
  return s;
}

}  // namespace

bool LoadStandardCursor(int number, TPxCursorShape& out) {
  // The range is checked before the switch, so out is untouched when false is returned. For
  // example, 11 passes and gets the arrow, while 23 is refused.
  if (number < 0 || number > 22) return false;
  switch (number) {
    case 1: out = Shape(kNone, 0, 0); break;
    case 3: out = Shape(kCross, 7, 7); break;
    case 4: out = Shape(kIBeam, 3, 8); break;
    default: out = Shape(kArrow, 0, 0); break;
  }
  return true;
}

}  // namespace px
