/*
 * Converts the picture's rows from their stored pixel format into top-down 0xFFRRGGBB words.
 * ConvertRowsToRgb32 clips the rows, builds a 256-entry colour table for the palette codes, and
 * picks one lambda for the format. It hands that lambda to ConvertRows, which maps each top-down
 * row to its bottom-up memory with ScreenRowOffset.
 */
#include "desktop/codec/screen_image.h"

#include <algorithm>

#include "desktop/codec/word_io.h"

namespace px {

namespace {

std::uint32_t Rgb(unsigned r, unsigned g, unsigned b) {
  return 0xFF000000u | r << 16 | g << 8 | b;
}

// One loop per pixel format: with the format decided per pixel, a whole-screen conversion
// on every update cost the viewer more than decoding the update did.
template <class Pixel>
void ConvertRows(const TPxScreenImage& image, int top, int bottom, std::uint32_t* out, Pixel pixel) {
  const std::size_t w = static_cast<std::size_t>(image.Width);
  const std::size_t h = static_cast<std::size_t>(image.Height);
  for (std::size_t y = static_cast<std::size_t>(top); y < static_cast<std::size_t>(bottom); ++y) {
    const std::uint8_t* row = image.Pixels.data() + ScreenRowOffset(y, h, image.RowSize);
    // out is indexed by picture row, so it must hold the whole picture even when only a few rows
    // are converted.
    std::uint32_t* dst = out + y * w;
    for (std::size_t x = 0; x < w; ++x)
      dst[x] = pixel(row, x);
  }
}

}  // namespace

void ConvertToRgb32(const TPxScreenImage& image, std::uint32_t* out) {
  ConvertRowsToRgb32(image, 0, image.Height, out);
}

void ConvertRowsToRgb32(const TPxScreenImage& image, int top, int bottom, std::uint32_t* out) {
  top = std::max(top, 0);
  bottom = std::min(bottom, image.Height);
  if (top >= bottom)
    return;
  std::uint32_t lut[256] = {};
  // Only codes 0 and 1 are palette indexes, so other formats skip building the table.
  if (image.Bytes <= 1)
    for (unsigned i = 0; i < 256; ++i) {
      const TPxRgb c = PaletteColor(image.Palette, i);
      lut[i] = Rgb(c.red, c.green, c.blue);
    }
  switch (image.Bytes) {
    case 0:
      return ConvertRows(image, top, bottom, out, [&](const std::uint8_t* row, std::size_t x) {
        // Two 4-bit indexes per byte, high nibble first. A byte past RowSize gives opaque black.
        return x / 2 < image.RowSize ? lut[x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4] : 0xFF000000u;
      });
    case 1:
      return ConvertRows(image, top, bottom, out, [&](const std::uint8_t* row, std::size_t x) { return lut[row[x]]; });
    case 2:
      return ConvertRows(image, top, bottom, out, [](const std::uint8_t* row, std::size_t x) {
        const unsigned p = row[2 * x] | row[2 * x + 1] << 8;
        // A 5-6-5 word. Each field is widened by repeating its top bits, so 31 becomes 248 | 7 =
        // 255 and 0 stays 0.
        const unsigned r = p >> 11, g = (p >> 5) & 0x3F, b = p & 0x1F;
        return Rgb(r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2);
      });
    case 3:
      return ConvertRows(image, top, bottom, out, [](const std::uint8_t* row, std::size_t x) {
        // Stored blue, green, red.
        return Rgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
      });
    default:
      return ConvertRows(image, top, bottom, out, [](const std::uint8_t* row, std::size_t x) {
        // The fourth byte is dropped and alpha forced opaque.
        return 0xFF000000u | (codec_detail::LoadWord(row + 4 * x) & 0x00FFFFFFu);
      });
  }
}

}  // namespace px
