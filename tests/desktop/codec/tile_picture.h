// A 32-bit test picture for the tile codecs, and its rows as the encoder and decoder keep them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "desktop/codec/screen_image.h"

namespace px::testing {

// A picture top row first, one 32-bit word a pixel.
struct Picture {
  int width, height;
  std::vector<std::uint32_t> px;
  Picture(int w, int h, std::uint32_t fill = 0) : width(w), height(h), px(std::size_t(w) * h, fill) {}
  std::uint32_t& at(int x, int y) { return px[std::size_t(y) * width + x]; }
  // Rows first..first+rows-1 (all by default) as the encoder keeps them: bottom row first.
  std::vector<std::uint8_t> band(int first = 0, int rows = -1) const {
    if (rows < 0)
      rows = height - first;
    std::vector<std::uint8_t> out(std::size_t(rows) * width * 4);
    for (int r = 0; r < rows; ++r)
      std::memcpy(out.data() + std::size_t(rows - 1 - r) * width * 4, px.data() + std::size_t(first + r) * width,
                  std::size_t(width) * 4);
    return out;
  }
};

// The picture as a decoder's 32-bit image.
inline TPxScreenImage ImageOf(const Picture& p) {
  TPxScreenImage img;
  img.Width = p.width;
  img.Height = p.height;
  img.Bytes = 4;
  img.Bits = 32;
  img.RowSize = std::size_t(p.width) * 4;
  img.Pixels = p.band();
  return img;
}

}  // namespace px::testing
