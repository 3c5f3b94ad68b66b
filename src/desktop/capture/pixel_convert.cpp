/*
 * Maps colours onto the two palettes and converts captured rows into the wire formats.
 * Palette16Index reads a 4096-entry table built on first use by a nearest-colour search, using
 * squared RGB distance over MakePaletteString(16) at 4-bit channel precision. Palette256Index adds
 * per-channel step values after 6 leading entries, or uses a grey ramp for exact greys.
 * ConvertRowsBottomUp reverses the row order and applies one of these, or a 16-bit packing or a
 * plain copy, to each pixel.
 */
#include "desktop/capture/pixel_convert.h"

#include <array>
#include <cstring>

#include "desktop/codec/pixel_format.h"

namespace px {
namespace {

struct Palette16Lut {
  std::array<std::uint8_t, 4096> index{};  // by 4 bits of each channel
  Palette16Lut() {
    const std::string pal = MakePaletteString(16);
    for (int r = 0; r < 16; ++r)
      for (int g = 0; g < 16; ++g)
        for (int b = 0; b < 16; ++b) {
          // Multiplying by 17 spreads a 4-bit value over 0..255; for example 15 becomes 255.
          const int cr = r * 17, cg = g * 17, cb = b * 17;
          int best = 0, bestD = 1 << 30;
          for (unsigned i = 0; i < 16; ++i) {
            const TPxRgb c = PaletteColor(pal, i);
            const int d = (cr - c.red) * (cr - c.red) + (cg - c.green) * (cg - c.green) + (cb - c.blue) * (cb - c.blue);
            // The comparison is strict, so ties go to the lower palette index.
            if (d < bestD) {
              bestD = d;
              best = static_cast<int>(i);
            }
          }
          index[static_cast<std::size_t>((r << 8) | (g << 4) | b)] = static_cast<std::uint8_t>(best);
        }
  }
};

const Palette16Lut& lut16() {
  // The table is built once, on first call; C++ runs that initialisation only once even across
  // threads.
  static const Palette16Lut lut;
  return lut;
}

// Per-channel steps of the 256-entry palette's colour cube, already weighted by position.
struct Palette256Lut {
  std::array<std::uint8_t, 256> red{}, green{}, blue{}, grey{};
  Palette256Lut() {
    for (int v = 0; v < 256; ++v) {
      red[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(7 * ((v * 5 + 127) / 255));
      green[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>((v * 6 + 127) / 255);
      blue[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(42 * ((v * 4 + 127) / 255));
      // For example v 128 gives n = 5375/255 = 21 and index 236; n 0 gives 6 and n 41 gives 215.
      const int n = (v * 41 + 127) / 255;
      grey[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(n == 0 ? 6 : n == 41 ? 215 : 215 + n);
    }
  }
};

const Palette256Lut& lut256() {
  static const Palette256Lut lut;
  return lut;
}

}  // namespace

std::uint8_t Palette256Index(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const Palette256Lut& l = lut256();
  // Exact greys use the ramp, so black maps to 6 and white to 215.
  if (r == g && g == b) return l.grey[r];
  // For example (255, 0, 0): the red step is (1275+127)/255 = 5, times 7 is 35, and green and blue
  // give 0, so the index is 41.
  return static_cast<std::uint8_t>(6 + l.blue[b] + l.red[r] + l.green[g]);
}

std::uint8_t Palette16Index(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return lut16().index[static_cast<std::size_t>(((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4))];
}

void ConvertRowsBottomUp(const std::uint8_t* src, std::size_t srcStride, int width, int height, int bytesCode,
                         std::uint8_t* dst) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t row = RowSize(w, bytesCode);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = src + static_cast<std::size_t>(y) * srcStride;
    // Source row y lands in slot height-1-y, with rows packed RowSize bytes apart.
    std::uint8_t* out = dst + static_cast<std::size_t>(height - 1 - y) * row;
    switch (bytesCode) {
      case 4:
        std::memcpy(out, in, row);
        break;
      case 2:
        for (std::size_t x = 0; x < w; ++x) {
          const std::uint8_t b = in[4 * x], g = in[4 * x + 1], r = in[4 * x + 2];
          // 5-6-5 layout, red high; pure green 255 gives 63 << 5 = 0x07E0, stored low byte first.
          const std::uint16_t v = static_cast<std::uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
          out[2 * x] = static_cast<std::uint8_t>(v);
          out[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        break;
      case 1:
        // Source bytes are in blue, green, red order, hence the reversed indices.
        for (std::size_t x = 0; x < w; ++x) out[x] = Palette256Index(in[4 * x + 2], in[4 * x + 1], in[4 * x]);
        break;
      case 0:
        // Two pixels per byte, left in the high nibble; with an odd width the last pixel is not
        // written.
        for (std::size_t x = 0; x + 1 < w; x += 2) {
          const std::uint8_t hi = Palette16Index(in[4 * x + 2], in[4 * x + 1], in[4 * x]);
          const std::uint8_t lo = Palette16Index(in[4 * x + 6], in[4 * x + 5], in[4 * x + 4]);
          out[x / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
        }
        break;
      // Any other code leaves dst unwritten.
      default:
        break;
    }
  }
}

}  // namespace px
