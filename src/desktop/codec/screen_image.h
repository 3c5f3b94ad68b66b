// The viewer's picture: pixel memory as described in pixel_format.h plus its palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/codec/pixel_format.h"

namespace px {

struct TPxScreenImage {
  int Width = 0;
  int Height = 0;
  int Bits = 0;   // the host screen's bits per pixel, informational
  int Bytes = 0;  // bytes-per-pixel code
  std::size_t RowSize = 0;
  std::vector<std::uint8_t> Pixels;  // Height rows of RowSize bytes, bottom row first
  std::string Palette;               // palette string as received (codes 0 and 1), maybe empty
};

// Picture rows top..bottom-1, top row 0; empty when top == bottom.
struct TPxRowBand {
  int top = 0, bottom = 0;
};

// Renders the picture top row first as 0xFFRRGGBB words (Qt's RGB32 layout), Width × Height
// of them in out. Palette indexes without a palette entry come out black, as does the last
// column of an odd-width code-0 picture.
void ConvertToRgb32(const TPxScreenImage& image, std::uint32_t* out);
// The same for picture rows top..bottom-1 only (top row first, clipped to the picture); out
// is still the whole picture's Width × Height words, and only those rows are written.
void ConvertRowsToRgb32(const TPxScreenImage& image, int top, int bottom, std::uint32_t* out);

}  // namespace px
