/*
 * Decodes an in-memory BMP image into a TPxBitmap of 32-bit ARGB pixels, top row first, for cursor
 * playback. Header fields are read little-endian with bounds checks. Malformed, oversized or
 * unsupported input is reported through ThrowDecodeError instead of being read past the end of the
 * buffer. 1-, 4- and 8-bit images go through a palette, 24-bit pixels are copied directly, and 16-
 * and 32-bit pixels go through colour masks. Every output pixel is fully opaque.
 */
#include "desktop/playback/bitmap.h"

#include <bit>
#include <string>

#include "desktop/codec/decode_error.h"

namespace px {

namespace {

[[noreturn]] void Bad(const char* what) {
  ThrowDecodeError((std::string("bad cursor bitmap (") + what + ")").c_str());
}

// Every header read comes through here, so an offset past the buffer throws instead of reading out
// of range; U32 inherits the check for both halves.
std::uint32_t U16(std::string_view s, std::size_t at) {
  if (at + 2 > s.size()) Bad("truncated header");
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8;
}
std::uint32_t U32(std::string_view s, std::size_t at) { return U16(s, at) | U16(s, at + 2) << 16; }

// Scales the bits of v selected by mask to 0..255.
std::uint32_t Channel(std::uint32_t v, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint32_t max = mask >> shift;
  // Rounds to nearest: a 5-bit channel value of 16 with max 31 gives (16*255+15)/31 = 132.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>((v & mask) >> shift) * 255 + max / 2) / max);
}

}  // namespace

TPxBitmap LoadBmp(std::string_view file) {
  // Needs 14 bytes of file header plus the 16 bytes read before the bit count, and the file must
  // start with "BM".
  if (file.size() < 14 + 16 || file[0] != 'B' || file[1] != 'M') Bad("not a BMP file");
  const std::uint32_t pixelsAt = U32(file, 10);
  const std::uint32_t headerSize = U32(file, 14);
  if (headerSize < 40 || 14 + static_cast<std::size_t>(headerSize) > file.size()) Bad("unsupported header");
  const auto width = static_cast<std::int32_t>(U32(file, 18));
  const auto rawHeight = static_cast<std::int32_t>(U32(file, 22));
  const std::uint32_t bits = U16(file, 28);
  const std::uint32_t compression = U32(file, 30);
  const std::uint32_t colorsUsed = U32(file, 46);

  // INT32_MIN is refused because negating it would overflow.
  if (width < 0 || rawHeight == INT32_MIN) Bad("bad size");
  const bool topDown = rawHeight < 0;
  const std::int32_t height = topDown ? -rawHeight : rawHeight;
  if (width > kMaxCursorBitmapSide || height > kMaxCursorBitmapSide) Bad("too large");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) Bad("bit count");
  // Only uncompressed data, or bit fields with 16 or 32 bits, is accepted.
  if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32))) Bad("compression");

  TPxBitmap out;
  // A zero-sized image returns an empty bitmap before the palette or pixel data is checked.
  if (width == 0 || height == 0) return out;

  // Colour masks: bit fields follow a 40-byte header, or sit inside a larger one.
  std::uint32_t rMask = 0x00FF0000, gMask = 0x0000FF00, bMask = 0x000000FF;
  if (bits == 16) rMask = 0x7C00, gMask = 0x03E0, bMask = 0x001F;
  if (compression == 3) {
    // The masks are read at offsets 54, 58 and 62, right after a 40-byte info header; U32 throws
    // if the file ends before them.
    rMask = U32(file, 54), gMask = U32(file, 58), bMask = U32(file, 62);
  }

  std::vector<std::uint32_t> palette;
  if (bits <= 8) {
    const std::uint32_t max = 1u << bits;
    // A colorsUsed of zero, or above the depth's maximum, means a full palette: 8 bits with 0
    // gives 256 entries.
    const std::uint32_t count = colorsUsed == 0 || colorsUsed > max ? max : colorsUsed;
    const std::size_t palAt = 14 + static_cast<std::size_t>(headerSize);
    if (palAt + 4 * static_cast<std::size_t>(count) > file.size()) Bad("truncated palette");
    // The palette always has 2^bits entries, so every pixel index is in range; entries beyond
    // those read stay opaque black.
    palette.resize(max, 0xFF000000u);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(file.data()) + palAt + 4 * i;
      // Palette entries are stored as blue, green, red, reserved. The reserved byte is ignored and
      // alpha is forced to 0xFF.
      palette[i] = 0xFF000000u | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
    }
  }

  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  // Rows are padded to a multiple of 4 bytes: width 3 at 24 bits gives (72+31)/32*4 = 12 bytes.
  const std::size_t stride = (w * bits + 31) / 32 * 4;
  // The check uses subtraction so that a large pixelsAt or stride*h cannot overflow a sum.
  if (pixelsAt > file.size() || stride * h > file.size() - pixelsAt) Bad("truncated pixels");

  out.Width = width;
  out.Height = height;
  out.Pixels.resize(w * h);
  const auto* base = reinterpret_cast<const std::uint8_t*>(file.data()) + pixelsAt;
  for (std::size_t y = 0; y < h; ++y) {
    // Bottom-up files store the last row first, so output row y reads stored row h-1-y.
    const std::uint8_t* row = base + (topDown ? y : h - 1 - y) * stride;
    std::uint32_t* dst = out.Pixels.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      switch (bits) {
        case 1: dst[x] = palette[(row[x / 8] >> (7 - x % 8)) & 1]; break;
        // Even x takes the high nibble, odd x the low nibble.
        case 4: dst[x] = palette[x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4]; break;
        case 8: dst[x] = palette[row[x]]; break;
        case 24: dst[x] = 0xFF000000u | static_cast<std::uint32_t>(row[3 * x + 2]) << 16 | static_cast<std::uint32_t>(row[3 * x + 1]) << 8 | row[3 * x]; break;
        default: {
          const std::uint32_t v = bits == 16 ? static_cast<std::uint32_t>(row[2 * x] | row[2 * x + 1] << 8)
                                             : static_cast<std::uint32_t>(row[4 * x]) | static_cast<std::uint32_t>(row[4 * x + 1]) << 8 |
                                                   static_cast<std::uint32_t>(row[4 * x + 2]) << 16 | static_cast<std::uint32_t>(row[4 * x + 3]) << 24;
          // Without bit fields, 32-bit pixels use the default 8-bit masks, so the top byte is
          // discarded.
          dst[x] = 0xFF000000u | Channel(v, rMask) << 16 | Channel(v, gMask) << 8 | Channel(v, bMask);
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace px
