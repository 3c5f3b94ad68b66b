/*
 * Builds the host's 16- or 256-entry palette string and reads colours back from palette strings of
 * any length. The string is a 4-byte header with version and count, then 4-byte entries of red,
 * green and blue; the fourth byte of each entry is left zero.
 */
#include "desktop/codec/pixel_format.h"

#include <stdexcept>

namespace px {

namespace {

// a / b rounded to nearest, halves to even.
constexpr int RoundedQuotient(int a, int b) {
  // Non-negative a, positive b. For example, 255 / 6 = 42.5 gives q = 42 and r2 = 6 = b, and since
  // 42 is even the result stays 42. Likewise 510 / 4 = 127.5 rounds up to 128 because 127 is odd.
  const int q = a / b;
  const int r2 = 2 * (a % b);
  return r2 > b || (r2 == b && (q & 1)) ? q + 1 : q;
}

constexpr TPxRgb kVga16[16] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};

constexpr TPxRgb kDark6[6] = {{0, 0, 128}, {0, 128, 0},   {128, 0, 0},
                              {0, 128, 128}, {128, 128, 0}, {128, 0, 128}};

// Entry n starts at byte 4 + 4n (index 6 at byte 28); its fourth byte keeps the zero from
// construction.
void PutEntry(std::string& s, int index, TPxRgb c) {
  const std::size_t at = 4 + 4 * static_cast<std::size_t>(index);
  s[at] = static_cast<char>(c.red);
  s[at + 1] = static_cast<char>(c.green);
  s[at + 2] = static_cast<char>(c.blue);
}

}  // namespace

std::string MakePaletteString(int entries) {
  if (entries != 16 && entries != 256) throw std::invalid_argument("palette needs 16 or 256 entries");
  std::string s(kPaletteStringSize, '\0');
  // Version and entry count are written little-endian.
  s[0] = static_cast<char>(kPaletteVersion & 0xFF);
  s[1] = static_cast<char>(kPaletteVersion >> 8);
  s[2] = static_cast<char>(entries & 0xFF);
  s[3] = static_cast<char>(entries >> 8);
  if (entries == 16) {
    for (int n = 0; n < 16; ++n) PutEntry(s, n, kVga16[n]);
    return s;
  }
  for (int n = 0; n < 6; ++n) PutEntry(s, n, kDark6[n]);
  // Index 6 + 42i + 7j + k gives 7 green levels (k), 6 red levels (j) and 5 blue levels (i),
  // filling 6..215. Black lands at 6 and white at 215.
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 5; ++j)
      for (int k = 0; k <= 6; ++k)
        PutEntry(s, 6 + 42 * i + 7 * j + k,
                 {static_cast<std::uint8_t>(RoundedQuotient(j * 255, 5)),
                  static_cast<std::uint8_t>(RoundedQuotient(k * 255, 6)),
                  static_cast<std::uint8_t>(RoundedQuotient(i * 255, 4))});
  // The greys lie strictly between black and white at indexes 216..255; n = 1 gives 255 / 41 ≈
  // 6.2, which rounds to 6.
  for (int n = 1; n <= 40; ++n) {
    const auto g = static_cast<std::uint8_t>(RoundedQuotient(n * 255, 41));
    PutEntry(s, 215 + n, {g, g, g});
  }
  return s;
}

TPxRgb PaletteColor(std::string_view palette, unsigned index) {
  if (palette.size() < 4) return {};
  // The index is checked against both the announced count and the string length, so a short or
  // truncated palette yields black.
  const unsigned count = static_cast<std::uint8_t>(palette[2]) | static_cast<std::uint8_t>(palette[3]) << 8;
  const std::size_t at = 4 + 4 * static_cast<std::size_t>(index);
  if (index >= count || at + 3 > palette.size()) return {};
  return {static_cast<std::uint8_t>(palette[at]), static_cast<std::uint8_t>(palette[at + 1]),
          static_cast<std::uint8_t>(palette[at + 2])};
}

}  // namespace px
