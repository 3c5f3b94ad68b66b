// 32-bit bitmaps for the remote cursor, and the BMP file reader that loads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace px {

// Width × Height pixels, top row first, each 0xFFRRGGBB.
struct TPxBitmap {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint32_t> Pixels;

  std::uint32_t At(int x, int y) const {
    return Pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) + static_cast<std::size_t>(x)];
  }
};

// Largest cursor bitmap accepted from a host; real pointers are 256 × 256 at most (a
// monochrome mask is twice as high).
inline constexpr int kMaxCursorBitmapSide = 1024;

// Reads a Windows BMP file image: 1, 4, 8, 16 (5-5-5 or bit fields), 24 or 32 bits per pixel,
// uncompressed, bottom-up or top-down. The bytes come from a remote host: anything malformed,
// truncated or larger than kMaxCursorBitmapSide throws EPxDecodeError. A bitmap with no
// pixels (width or height 0) loads as an empty TPxBitmap.
TPxBitmap LoadBmp(std::string_view file);

}  // namespace px
