// Pixel memory of a screen picture: rows bottom-up without padding, five pixel formats chosen
// by a bytes-per-pixel code, and the palette string of the two palette formats.
//
//   code 0: 4-bit palette indexes, two per byte, left pixel in the high half (row = width / 2)
//   code 1: 8-bit palette indexes
//   code 2: 16 bits 5-6-5 (red 0xF800, green 0x07E0, blue 0x001F), little-endian
//   code 3: blue, green, red bytes
//   code 4: blue, green, red, unused byte
//
// A code-0 row holds width / 2 bytes, so an odd width has no room for its last column; the
// wire format fixes it that way and both ends use RowSize() to agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace px {

inline constexpr int kMaxBytesCode = 4;

constexpr bool IsValidBytesCode(int code) { return code >= 0 && code <= kMaxBytesCode; }

// Bytes of one row of width pixels.
constexpr std::size_t RowSize(std::size_t width, int bytesCode) {
  return bytesCode == 0 ? width / 2 : width * static_cast<std::size_t>(bytesCode);
}

// Byte offset of screen row y (0 = top) in a picture of height rows.
constexpr std::size_t ScreenRowOffset(std::size_t y, std::size_t height, std::size_t rowSize) {
  return (height - 1 - y) * rowSize;
}

// Palette string: version 0x0300 and entry count (16-bit little-endian), then 256 entries of
// red, green, blue, flags; entries beyond the count are zero.
inline constexpr std::size_t kPaletteStringSize = 1028;
inline constexpr std::uint16_t kPaletteVersion = 0x0300;

// The host's palette with 16 (the standard VGA colours) or 256 entries (six dark colours, a
// 5 x 6 x 7 colour cube, 40 greys). Throws std::invalid_argument for other counts.
std::string MakePaletteString(int entries);

struct TPxRgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const TPxRgb&) const = default;
};

// Colour of a palette index in a palette string of any length (it comes from the wire):
// black for an index beyond the string or the entry count it announces.
TPxRgb PaletteColor(std::string_view palette, unsigned index);

}  // namespace px
