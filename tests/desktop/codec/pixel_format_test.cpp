/*
 * Checks the pixel-format helpers against hand-worked values: the 256- and 16-entry palette
 * strings and their lookup, bottom-up row sizes and offsets, conversion of every pixel code to
 * 32-bit words with the top row first, and the colour-reduction passes that mask bits or flatten
 * runs of near colours. Palette entries are read straight from the string: a 4-byte header, then 4
 * bytes per entry whose fourth byte must be zero.
 */
#include "desktop/codec/pixel_format.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>

#include "codec_test_util.h"
#include "desktop/codec/color_reduce.h"
#include "desktop/codec/screen_image.h"

namespace px {
namespace {

using test::Bytes;
using test::Words;

// Entry i sits at byte 4 + 4i; its three colour bytes become a TPxRgb in stored order, and a
// non-zero fourth byte fails the test.
TPxRgb Entry(const std::string& pal, int i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(pal.data()) + 4 + 4 * i;
  EXPECT_EQ(p[3], 0) << "flags of entry " << i;
  return {p[0], p[1], p[2]};
}

std::uint8_t Nearest(double v) { return static_cast<std::uint8_t>(std::nearbyint(v)); }  // ties to even

TEST(PixelFormat, Palette256) {
  // std::nearbyint follows the current rounding mode, so the expected halves (42.5 to 42, 127.5 to
  // 128) only hold under round-to-nearest.
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  const std::string pal = MakePaletteString(256);
  ASSERT_EQ(pal.size(), kPaletteStringSize);
  EXPECT_EQ(Bytes(pal.begin(), pal.begin() + 4), (Bytes{0x00, 0x03, 0x00, 0x01}));
  const TPxRgb dark[6] = {{0, 0, 128}, {0, 128, 0}, {128, 0, 0}, {0, 128, 128}, {128, 128, 0}, {128, 0, 128}};
  for (int n = 0; n < 6; ++n) EXPECT_EQ(Entry(pal, n), dark[n]) << n;
  // Entries 6..215 form a 5×6×7 cube at index 6 + 42i + 7j + k: the first channel steps by 51,
  // green by 42.5 and blue by 63.75, so i = 4, j = 5, k = 6 lands on 215.
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 5; ++j)
      for (int k = 0; k <= 6; ++k)
        EXPECT_EQ(Entry(pal, 6 + 42 * i + 7 * j + k), (TPxRgb{Nearest(j * 51.0), Nearest(k * 42.5), Nearest(i * 63.75)}))
            << i << "," << j << "," << k;
  // The last 40 entries, 216..255, are greys at n·255/41; n = 1 gives 6 and n = 40 gives 249.
  for (int n = 1; n <= 40; ++n) {
    const std::uint8_t g = Nearest(n * 255.0 / 41.0);
    EXPECT_EQ(Entry(pal, 215 + n), (TPxRgb{g, g, g})) << n;
  }
  // The halves named by the rounding rule.
  EXPECT_EQ(Entry(pal, 7).green, 42);
  EXPECT_EQ(Entry(pal, 9).green, 128);
  EXPECT_EQ(Entry(pal, 11).green, 212);
  EXPECT_EQ(Entry(pal, 6 + 42).blue, 64);
  EXPECT_EQ(Entry(pal, 6 + 84).blue, 128);
  EXPECT_EQ(Entry(pal, 6 + 126).blue, 191);
}

TEST(PixelFormat, Palette16) {
  const std::string pal = MakePaletteString(16);
  ASSERT_EQ(pal.size(), kPaletteStringSize);
  EXPECT_EQ(Bytes(pal.begin(), pal.begin() + 4), (Bytes{0x00, 0x03, 0x10, 0x00}));
  EXPECT_EQ(Entry(pal, 0), (TPxRgb{0, 0, 0}));
  EXPECT_EQ(Entry(pal, 7), (TPxRgb{192, 192, 192}));
  EXPECT_EQ(Entry(pal, 15), (TPxRgb{255, 255, 255}));
  EXPECT_TRUE(std::all_of(pal.begin() + 4 + 16 * 4, pal.end(), [](char c) { return c == 0; }));
  EXPECT_THROW(MakePaletteString(17), std::invalid_argument);
  // A short or lying palette from the wire reads as black.
  EXPECT_EQ(PaletteColor(pal, 15), (TPxRgb{255, 255, 255}));
  EXPECT_EQ(PaletteColor(pal, 16), TPxRgb{});
  EXPECT_EQ(PaletteColor(std::string("\x00\x03\x00\x01\x10\x20", 6), 0), TPxRgb{});
}

TEST(PixelFormat, RowsAreBottomUp) {
  EXPECT_EQ(RowSize(1920, 4), 7680u);
  EXPECT_EQ(RowSize(1920, 3), 5760u);
  EXPECT_EQ(RowSize(7, 0), 3u);
  // Picture row 0 is stored last: with 10 rows of 100 bytes the top row starts at 900 and row 9 at
  // 0.
  EXPECT_EQ(ScreenRowOffset(0, 10, 100), 900u);
  EXPECT_EQ(ScreenRowOffset(9, 10, 100), 0u);
}

struct ConvertCase {
  const char* name;
  int code;
  int width;
  Bytes pixels;  // bottom row first
  std::vector<std::uint32_t> expected;  // top row first
};

TEST(PixelFormat, ConvertsEveryCodeTopRowFirst) {
  // Each case has two rows: bytes read as blue, green, red with alpha forced to 0xFF, and through
  // the 16-colour palette index 9 is red, 12 blue, 0 black and 15 white.
  const ConvertCase cases[] = {
      {"32-bit, fourth byte ignored", 4, 1, Bytes{1, 2, 3, 0x7F, 4, 5, 6, 0}, {0xFF060504, 0xFF030201}},
      {"24-bit", 3, 1, Bytes{1, 2, 3, 4, 5, 6}, {0xFF060504, 0xFF030201}},
      {"16-bit 5-6-5", 2, 1, Bytes{0x1F, 0x00, 0x00, 0xF8}, {0xFFFF0000, 0xFF0000FF}},
      {"8-bit palette", 1, 2, Bytes{0, 15, 9, 12}, {0xFFFF0000, 0xFF0000FF, 0xFF000000, 0xFFFFFFFF}},
      {"4-bit palette, high half left", 0, 2, Bytes{0x0F, 0x9C}, {0xFFFF0000, 0xFF0000FF, 0xFF000000, 0xFFFFFFFF}},
  };
  for (const auto& c : cases) {
    TPxScreenImage image;
    image.Width = c.width;
    image.Height = 2;
    image.Bytes = c.code;
    image.RowSize = RowSize(static_cast<std::size_t>(c.width), c.code);
    image.Pixels = c.pixels;
    image.Palette = MakePaletteString(16);
    std::vector<std::uint32_t> out(c.expected.size());
    ConvertToRgb32(image, out.data());
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(ColorReduce, MaskKeepsWhiteWhite) {
  Bytes words = Words({0x00FFFFFF, 0x00F8F8F8, 0x00C8C8C8, 0x00101010}, {0xFF, 0xFF});
  // A word whose masked value equals the mask becomes 0xFFFFFFFF, so F8F8F8 turns pure white; the
  // others keep only the mask bits, C8 becoming C0.
  MaskColors(words.data(), words.size(), 0x00E0E0E0);
  EXPECT_EQ(words, Words({0xFFFFFFFF, 0xFFFFFFFF, 0x00C0C0C0, 0x00000000}, {0xFF, 0xFF}));
}

TEST(ColorReduce, SmoothTakesTheFirstValueOfEachRun) {
  Bytes words = Words({0x10, 0x11, 0x12, 0x20, 0x21, 0x13}, {0x1F});
  // A word whose masked value matches the word before takes the run's first value: 0x11 and 0x12
  // become 0x10, while the last 0x13 follows 0x21 and starts a new run.
  SmoothColors(words.data(), words.size(), 0xF0);
  EXPECT_EQ(words, Words({0x10, 0x10, 0x10, 0x20, 0x20, 0x13}, {0x1F}));
  Bytes single = Words({0x11}, {1, 2});
  SmoothColors(single.data(), single.size(), 0xF0);
  EXPECT_EQ(single, Words({0x11}, {1, 2}));

  // Reduced copies: masking, or smoothing, never the source.
  const Bytes src = Words({0x00F1F1F1, 0x00F3F3F3, 0x00E3E3E3});
  Bytes reduced(src.size());
  // Mask set and smoothing zero: F1 and F3 both mask to F0F0F0 and turn white; the second call
  // smooths instead, so F3 copies F1 and E3 stays.
  ReducedCopy(src.data(), src.size(), 0x00F0F0F0, 0, reduced.data());
  EXPECT_EQ(reduced, Words({0xFFFFFFFF, 0xFFFFFFFF, 0x00E0E0E0}));
  ReducedCopy(src.data(), src.size(), 0, 0x00F0F0F0, reduced.data());
  EXPECT_EQ(reduced, Words({0x00F1F1F1, 0x00F1F1F1, 0x00E3E3E3}));
  EXPECT_EQ(src, Words({0x00F1F1F1, 0x00F3F3F3, 0x00E3E3E3}));
}

}  // namespace
}  // namespace px
