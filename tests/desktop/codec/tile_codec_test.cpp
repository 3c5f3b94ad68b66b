/*
 * Checks the tile codec in both directions: the painters fill a `Picture` with repeatable content,
 * `EncodeChangedTiles` turns the change between two pictures into a stream, and `ApplyTiles`
 * paints that stream onto an image of the older picture. The round-trip test also feeds the same
 * change to `EncodeChangedTilesAndSync`, using captured rows with padding, and expects the same
 * bytes and the old band brought up to date. Further tests cover a band that starts below row 0,
 * how `NoisyTileBytes` counts photo tiles, the size of two-colour content, streams that must be
 * refused, and the "tl" field going through `TPxScreenDecoder`.
 */
#include "desktop/codec/tile_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "desktop/codec/decode_error.h"
#include "desktop/codec/screen_decoder.h"
#include "tile_picture.h"
#include "values/values.h"

namespace px {
namespace {

using testing::ImageOf;
using testing::Picture;

// One linear congruential step. The seed is updated in place, so a fixed starting seed always
// gives the same sequence and the same picture.
std::uint32_t Next(std::uint32_t& s) {
  return s = s * 1664525u + 1013904223u;
}

using Painter = std::function<void(Picture&)>;

// The top byte of each random word picks the pixel: below 60 gives ink, 60..79 gives one of three
// greys when anti-aliased, and anything else gives paper. For example, r = 70 gives 0x00808080 + 1
// * 0x00101010 = 0x00909090. The seed is fixed, so two calls paint identical pictures.
void Text(Picture& p, std::uint32_t ink, std::uint32_t paper, bool antialiased) {
  std::uint32_t seed = 7;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const std::uint32_t r = Next(seed) >> 24;
      p.at(x, y) = r < 60 ? ink : antialiased && r < 80 ? 0x00808080u + (r % 3) * 0x00101010u : paper;
    }
}

// Each channel is a ramp over x, y or x+y, plus noise in 0..8, masked to a byte, so the top byte
// stays zero. For x=1, y=2, n=4 the result is red 7, green 14, blue 7, which is 0x00070E07.
void Photo(Picture& p) {
  std::uint32_t seed = 11;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const std::uint32_t n = Next(seed) % 9;
      p.at(x, y) = ((x * 3 + n) & 0xFF) << 16 | ((y * 5 + n) & 0xFF) << 8 | ((x + y + n) & 0xFF);
    }
}

// Red follows x and green follows y, each wrapping every 256 pixels; blue is fixed and there is no
// noise.
void Gradient(Picture& p) {
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      p.at(x, y) = std::uint32_t(x & 0xFF) << 16 | std::uint32_t(y & 0xFF) << 8 | 0x40;
}

// A round-trip fixture: the trace name, the picture size, and the painters for the old and new
// pictures.
struct Case {
  const char* name;
  int width, height;
  Painter before, after;
};

// Leaves the picture as it was constructed, with every word zero.
const Painter kBlack = [](Picture&) {};

// Every fixture is encoded as the change from `before` and applied to a picture holding
// `before`; the result must be `after`, word for word (the unused byte included).
TEST(TileCodec, RoundTripsEveryKindOfContent) {
  // The sizes include 1x1, 67x3 and 129x129, so small and odd dimensions are covered next to the
  // larger ones.
  const std::vector<Case> cases = {
      {"two-colour text", 200, 150, kBlack, [](Picture& p) { Text(p, 0x00000000, 0x00FFFFFF, false); }},
      {"anti-aliased text", 130, 70, kBlack, [](Picture& p) { Text(p, 0x00101010, 0x00F0F0F0, true); }},
      {"photo", 150, 100, kBlack, Photo},
      {"gradient", 300, 65, kBlack, Gradient},
      {"one colour", 129, 129, kBlack, [](Picture& p) { p.px.assign(p.px.size(), 0x003A6EA5); }},
      {"masked white keeps its high byte", 64, 64, kBlack,
       [](Picture& p) {
         Photo(p);
         // This is the only word with its top byte set; the whole-word comparison below fails
         // unless the codec carries that byte too.
         p.at(5, 5) = 0xFFFFFFFF;
       }},
      {"one pixel", 1, 1, kBlack, [](Picture& p) { p.at(0, 0) = 0x00123456; }},
      {"odd width and height", 67, 3, kBlack, Photo},
      {"small change in a large picture", 256, 200, [](Picture& p) { Text(p, 0, 0x00FFFFFF, false); },
       [](Picture& p) {
         // The same seed repaints the same text, so the only difference from `before` is this
         // five-pixel run on row 130.
         Text(p, 0, 0x00FFFFFF, false);
         for (int x = 70; x < 75; ++x)
           p.at(x, 130) = 0x000000FF;
       }},
      {"photo replaced by text", 100, 100, Photo, [](Picture& p) { Text(p, 0x00200000, 0x00FFFFEE, true); }},
      {"a third colour below two-colour rows", 64, 40, kBlack,
       [](Picture& p) {
         // Two-colour rows with one pixel of a third colour at row 30 and another in the last row,
         // near the right edge.
         Text(p, 0, 0x00FFFFFF, false);
         p.at(3, 30) = 0x0000FF00;
         p.at(60, 39) = 0x000000FF;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both pictures start all zero before their painters run.
    Picture before(c.width, c.height), after(c.width, c.height);
    c.before(before);
    c.after(after);
    std::string stream;
    // `band` gives bottom-row-first bytes. The last argument is the picture row where the band
    // starts; it is 0 here, because the band is the whole picture.
    EncodeChangedTiles(before.band(0, c.height).data(), after.band(0, c.height).data(), c.width, c.height, 0, stream);
    TPxScreenImage img = ImageOf(before);
    // Paints `img` in place and returns the band of rows it reports as touched.
    const TPxRowBand rows = ApplyTiles(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), img);
    EXPECT_EQ(img.Pixels, ImageOf(after).Pixels);
    // Each row that differs must lie in [top, bottom). Unchanged rows may also fall inside, so
    // this checks coverage, not how tight the band is.
    for (int y = 0; y < c.height; ++y) {
      if (!std::equal(&before.at(0, y), &before.at(0, y) + c.width, &after.at(0, y))) {
        EXPECT_TRUE(y >= rows.top && y < rows.bottom) << "changed row " << y << " not reported";
      }
    }

    // Compared with captured rows as they come (top row first, padded), the same stream, and
    // the old band brought up to the new one.
    const std::size_t stride = std::size_t(c.width) * 4 + 12;
    // Each row has 12 extra bytes set to 0xEE. They must reach neither the stream nor `old`.
    std::vector<std::uint8_t> captured(stride * c.height, 0xEE);
    for (int y = 0; y < c.height; ++y)
      std::memcpy(captured.data() + stride * y, &after.at(0, y), std::size_t(c.width) * 4);
    std::vector<std::uint8_t> old = before.band(0, c.height);
    const auto rowSize = std::ptrdiff_t(c.width) * 4;
    std::string synced;
    // Starting at the last row of the bottom-first buffer, with a negative step, walks picture
    // rows from the top down. With height 3, it starts at offset 2*rowSize (picture row 0) and
    // steps back to offset 0 (picture row 2).
    EncodeChangedTilesAndSync(old.data() + (c.height - 1) * rowSize, -rowSize,
                              {captured.data(), std::ptrdiff_t(stride)}, c.width, c.height, 0, synced);
    EXPECT_EQ(synced, stream);
    EXPECT_EQ(old, after.band(0, c.height));

    // Identical pictures must give a zero return and append nothing to the stream.
    std::string none;
    EXPECT_EQ(
        EncodeChangedTiles(after.band(0, c.height).data(), after.band(0, c.height).data(), c.width, c.height, 0, none),
        0u);
    EXPECT_TRUE(none.empty());
  }
}

// A band that starts off the tile grid, inside a taller picture: tiles land at picture rows.
TEST(TileCodec, BandsOffTheGridLandWhereTheyBelong) {
  // Only rows 70..199 change. The pattern is red where both x and y are odd and green elsewhere.
  Picture before(150, 300), after(150, 300);
  Text(before, 0, 0x00FFFFFF, false);
  after = before;
  for (int y = 70; y < 200; ++y)
    for (int x = 0; x < 150; ++x)
      after.at(x, y) = (x * y) & 1 ? 0x00FF0000 : 0x0000FF00;
  std::string stream;
  // The band covers rows 70..199. Passing 70 as its first row makes the tiles address picture
  // rows, so applying them to the full 300-row image must reproduce `after`.
  EncodeChangedTiles(before.band(70, 130).data(), after.band(70, 130).data(), 150, 130, 70, stream);
  TPxScreenImage img = ImageOf(before);
  ApplyTiles(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), img);
  EXPECT_EQ(img.Pixels, ImageOf(after).Pixels);
}

// Photo pixels are told from text by the tiles they went into, even in a cut-off stream.
TEST(TileCodec, NoisyBytesAreThePhotoTiles) {
  Picture blank(192, 128), text(192, 128), photo(192, 128);
  Text(text, 0, 0x00FFFFFF, true);
  Photo(photo);
  std::string t, p;
  EncodeChangedTiles(blank.band(0, 128).data(), text.band(0, 128).data(), 192, 128, 0, t);
  EncodeChangedTiles(blank.band(0, 128).data(), photo.band(0, 128).data(), 192, 128, 0, p);
  // Text tiles must count no noisy bytes, while photo tiles must make up more than 90% of their
  // stream.
  EXPECT_EQ(NoisyTileBytes(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()), 0u);
  EXPECT_GT(NoisyTileBytes(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()) * 10, p.size() * 9);
  // When only the first half of the stream is passed, the count must not exceed the bytes given,
  // even though the last tile is cut off.
  EXPECT_LE(NoisyTileBytes(reinterpret_cast<const std::uint8_t*>(p.data()), p.size() / 2), p.size() / 2);
}

// Text is what the form is for: two colours must cost about a bit a pixel, not four bytes.
TEST(TileCodec, TwoColoursCostABitAPixel) {
  Picture before(256, 256), after(256, 256);
  Text(after, 0, 0x00FFFFFF, false);
  std::string stream;
  EncodeChangedTiles(before.band(0, 256).data(), after.band(0, 256).data(), 256, 256, 0, stream);
  // One bit per pixel is 256*256/8 = 8192 bytes; 16*32 = 512 more bytes are allowed for headers
  // and palettes.
  EXPECT_LT(stream.size(), 256u * 256 / 8 + 16 * 32);
}

// Builds a tile header of x, y, width and height, each as two little-endian bytes, followed by the
// body. `v >> 8` keeps only values below 65536.
std::string Tile(int x, int y, int w, int h, std::vector<std::uint8_t> body) {
  std::string s;
  for (int v : {x, y, w, h}) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
  }
  s.append(body.begin(), body.end());
  return s;
}

TEST(TileCodec, RejectsStreamsThatDoNotFit) {
  // Every case goes to a 32x16 image. For "beyond the right edge", 30 + 3 = 33 is past the width
  // of 32; for "beyond the bottom", 15 + 2 = 17 is past the height of 16.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"beyond the right edge", Tile(30, 0, 3, 1, {0, 1, 2, 3, 4})},
      {"beyond the bottom", Tile(0, 15, 1, 2, {0, 1, 2, 3, 4})},
      {"empty tile", Tile(0, 0, 0, 1, {0, 1, 2, 3, 4})},
      {"cut-off fill", Tile(0, 0, 1, 1, {0, 1, 2})},
      {"cut-off header", std::string("\x01\x00\x01", 3)},
      {"index beyond a 3-colour palette", Tile(0, 0, 4, 1, {1, 2, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xFF})},
      {"cut-off gradient", Tile(0, 0, 2, 2, {2, 0, 1, 2, 3})},
      {"cut-off raw", Tile(0, 0, 2, 1, {3, 1, 2, 3, 4})},
      {"unknown kind", Tile(0, 0, 1, 1, {9})},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    // The image starts filled with one colour, and a copy is kept to compare against.
    TPxScreenImage img = ImageOf(Picture(32, 16, 0x00ABCDEF));
    const std::vector<std::uint8_t> untouched = img.Pixels;
    EXPECT_THROW(ApplyTiles(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), img), EPxDecodeError);
    // A refused stream must leave the image exactly as it was, with no tile painted before the
    // error.
    EXPECT_EQ(img.Pixels, untouched);
  }
  // A 4x4 image with 2 bytes a pixel: rows of 8 bytes, 32 bytes in all. A tile that fits is still
  // refused at this depth.
  TPxScreenImage low = ImageOf(Picture(4, 4));
  low.Bytes = 2;
  low.RowSize = 8;
  low.Pixels.resize(32);
  const std::string fill = Tile(0, 0, 1, 1, {0, 1, 2, 3, 4});
  EXPECT_THROW(ApplyTiles(reinterpret_cast<const std::uint8_t*>(fill.data()), fill.size(), low), EPxDecodeError);
}

// Through the viewer's decoder: "tl" after "res" paints, and counts as applied.
TEST(TileCodec, ScreenDecoderAppliesTiles) {
  Picture after(70, 40);
  Text(after, 0, 0x00FFFFFF, false);
  std::string stream;
  // The stream is encoded from an all-black picture, which is what the decoder's image holds after
  // "res".
  EncodeChangedTiles(Picture(70, 40).band(0, 40).data(), after.band(0, 40).data(), 70, 40, 0, stream);
  const auto rec = test::Res(70, 40, 4);
  rec->setAsString(u"tl", stream);
  TPxScreenDecoder dec;
  // `SetScreenData` must accept the record, and the image must then match `after` word for word.
  ASSERT_TRUE(dec.SetScreenData(rec.get()));
  EXPECT_EQ(dec.Image()->Pixels, ImageOf(after).Pixels);
}

}  // namespace
}  // namespace px
