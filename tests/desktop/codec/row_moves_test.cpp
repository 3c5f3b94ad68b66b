#include "desktop/codec/row_moves.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "desktop/codec/decode_error.h"
#include "desktop/codec/lossy_tiles.h"
#include "desktop/codec/screen_decoder.h"
#include "desktop/codec/tile_codec.h"
#include "tile_picture.h"
#include "values/values.h"

namespace px {
namespace {

using testing::ImageOf;
using testing::Picture;

const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Terminal text in the box x0..x0+w-1, y0..y0+h-1: lines of 13 rows from `firstLine` on,
// glyph rows 2..10, the rows between blank, so rows repeat as they do on a real terminal.
void Terminal(Picture& p, int x0, int y0, int w, int h, int firstLine) {
  for (int y = y0; y < y0 + h; ++y) {
    const int line = firstLine + (y - y0) / 13, scan = (y - y0) % 13;
    for (int x = x0; x < x0 + w; ++x) {
      std::uint32_t s = std::uint32_t(line) * 2654435761u ^ std::uint32_t(x / 6) * 40503u;
      s = s * 1664525u + 1013904223u;
      const bool ink = scan >= 2 && scan <= 10 && ((s >> (scan + x % 6)) & 1);
      p.at(x, y) = ink ? 0x00102030 : 0x00F0F0E0;
    }
  }
}

// The weave an X server paints its bare root with: rows alternate.
void Weave(Picture& p) {
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      p.at(x, y) = (x + y) & 1 ? 0x00FFFFFF : 0;
}

struct Coded {
  std::string moves, tiles;
  std::vector<TPxRowMove> made;
};

// Codes the change as the host does: moves in a copy of the old band, then tiles of what is
// left. `top` is the picture row of the band's first row.
Coded Code(const Picture& before, const Picture& after, int top = 0, int rows = -1) {
  if (rows < 0)
    rows = before.height - top;
  std::vector<std::uint8_t> old = before.band(top, rows), now = after.band(top, rows);
  const auto rowSize = std::ptrdiff_t(before.width) * 4;
  std::uint8_t* oldTop = old.data() + (rows - 1) * rowSize;
  const TPxPixelRows newRows{now.data() + (rows - 1) * rowSize, -rowSize};
  TPxRowMoveFinder finder;
  Coded c;
  c.made = finder.MoveRows(oldTop, -rowSize, newRows, before.width, rows, top, c.moves);
  EncodeChangedTilesAndSync(oldTop, -rowSize, newRows, before.width, rows, top, c.tiles);
  EXPECT_EQ(old, now) << "the host's copy ends as the new picture";
  return c;
}

std::string TilesOnly(const Picture& before, const Picture& after) {
  std::string out;
  EncodeChangedTiles(before.band().data(), after.band().data(), before.width, before.height, 0, out);
  return out;
}

// The viewer's side: moves, then tiles, on a picture holding `before`.
TPxScreenImage Decode(const Picture& before, const Coded& c) {
  TPxScreenImage img = ImageOf(before);
  ApplyRowMoves(Bytes(c.moves), c.moves.size(), img);
  ApplyTiles(Bytes(c.tiles), c.tiles.size(), img);
  return img;
}

struct Case {
  const char* name;
  int width, height;
  std::function<void(Picture&)> before, after;
  int dy;  // the shift the moves must have; 0: no moves
};

// Every change decodes exact whether or not moves were found; a scroll goes as moves plus
// the new lines, at a fraction of the tiles alone.
TEST(RowMoves, ScrollsGoAsMovesAndEverythingDecodesExact) {
  const std::vector<Case> cases = {
      {"scrolled up a line", 300, 240, [](Picture& p) { Terminal(p, 0, 0, 300, 240, 0); },
       [](Picture& p) { Terminal(p, 0, 0, 300, 240, 1); }, -13},
      {"scrolled up three lines", 300, 240, [](Picture& p) { Terminal(p, 0, 0, 300, 240, 0); },
       [](Picture& p) { Terminal(p, 0, 0, 300, 240, 3); }, -39},
      {"scrolled down a line", 300, 240, [](Picture& p) { Terminal(p, 0, 0, 300, 240, 5); },
       [](Picture& p) { Terminal(p, 0, 0, 300, 240, 4); }, 13},
      // An odd shift on the weave: only the window's own columns can match.
      {"window scrolling on a bare root", 320, 260,
       [](Picture& p) {
         Weave(p);
         Terminal(p, 37, 20, 200, 221, 0);
       },
       [](Picture& p) {
         Weave(p);
         Terminal(p, 37, 20, 200, 221, 2);
       },
       -26},
      {"no scroll: new text everywhere", 300, 240, [](Picture& p) { Terminal(p, 0, 0, 300, 240, 0); },
       [](Picture& p) { Terminal(p, 0, 0, 300, 240, 1000); }, 0},
      {"scroll shorter than a band", 300, 240, [](Picture& p) { Terminal(p, 0, 100, 300, 39, 0); },
       [](Picture& p) { Terminal(p, 0, 100, 300, 39, 1); }, 0},
      {"blank picture filled", 200, 100, [](Picture&) {}, [](Picture& p) { Terminal(p, 0, 0, 200, 100, 0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture before(c.width, c.height), after(c.width, c.height);
    c.before(before);
    c.after(after);
    const Coded coded = Code(before, after);
    EXPECT_EQ(Decode(before, coded).Pixels, ImageOf(after).Pixels);
    if (c.dy == 0) {
      EXPECT_TRUE(coded.made.empty());
      EXPECT_TRUE(coded.moves.empty());
      continue;
    }
    ASSERT_FALSE(coded.made.empty());
    int rows = 0;
    for (const TPxRowMove& m : coded.made) {
      EXPECT_EQ(m.dy, c.dy);
      rows += m.h;
    }
    EXPECT_GT(rows, c.height / 2);
    EXPECT_EQ(coded.moves.size(), coded.made.size() * 10);
    EXPECT_LT(coded.tiles.size() * 4, TilesOnly(before, after).size());
  }
}

// A band that starts below the picture's top: moves and tiles land at picture rows.
TEST(RowMoves, BandsInsideATallerPictureMoveWhereTheyBelong) {
  Picture before(200, 300), after(200, 300);
  Weave(before);
  Weave(after);
  Terminal(before, 20, 90, 150, 160, 0);
  Terminal(after, 20, 90, 150, 160, 1);
  const Coded coded = Code(before, after, 80, 190);
  ASSERT_FALSE(coded.made.empty());
  EXPECT_GE(coded.made.front().y + coded.made.front().dy, 80);
  EXPECT_EQ(Decode(before, coded).Pixels, ImageOf(after).Pixels);
}

// Through the viewer's decoder: "mv" goes before "tl", whatever the field order.
TEST(RowMoves, ScreenDecoderMovesBeforeTheTiles) {
  Picture before(160, 200), after(160, 200);
  Terminal(before, 0, 0, 160, 200, 0);
  Terminal(after, 0, 0, 160, 200, 2);
  const Coded coded = Code(before, after);
  ASSERT_FALSE(coded.moves.empty());
  std::string first;
  EncodeChangedTiles(Picture(160, 200).band().data(), before.band().data(), 160, 200, 0, first);
  const auto init = test::Res(160, 200, 4);
  init->setAsString(u"tl", first);
  TPxScreenDecoder dec;
  ASSERT_TRUE(dec.SetScreenData(init.get()));
  TPxRecord next;
  next.setAsString(u"tl", coded.tiles);
  next.setAsString(u"mv", coded.moves);
  ASSERT_TRUE(dec.SetScreenData(&next));
  EXPECT_EQ(dec.Image()->Pixels, ImageOf(after).Pixels);
  for (int y = 0; y < 200; ++y)
    if (std::memcmp(&before.at(0, y), &after.at(0, y), 160 * 4) != 0) {
      EXPECT_TRUE(y >= dec.ChangedTop() && y < dec.ChangedBottom()) << "changed row " << y << " not reported";
    }
}

std::string Move(std::vector<int> fields) {
  std::string s;
  for (int v : fields) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
  }
  return s;
}

// Whatever arrives, a bad list throws EPxDecodeError and leaves every pixel as it was, even
// when moves before the bad one were fine.
TEST(RowMoves, RejectsListsThatDoNotFit) {
  const std::string good = Move({0, 10, 32, 20, -5});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut-off move", good.substr(0, 9)},
      {"cut-off second move", good + good.substr(0, 4)},
      {"empty width", Move({0, 0, 0, 4, 1})},
      {"empty height", Move({0, 0, 4, 0, 1})},
      {"beyond the right edge", Move({30, 0, 3, 4, 1})},
      {"from below the bottom", Move({0, 30, 4, 3, -1})},
      {"onto rows above the top", Move({0, 3, 4, 4, -4})},
      {"onto rows below the bottom", Move({0, 28, 4, 4, 1})},
      {"shift far beyond the picture", Move({0, 0, 4, 4, 0x7FFF})},
      {"all fields at their largest", Move({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF})},
      {"a good move, then a bad one", good + Move({0, 0, 4, 4, -1})},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    Picture p(32, 32);
    Terminal(p, 0, 0, 32, 32, 0);
    TPxScreenImage img = ImageOf(p);
    const std::vector<std::uint8_t> untouched = img.Pixels;
    EXPECT_THROW(ApplyRowMoves(Bytes(stream), stream.size(), img), EPxDecodeError);
    EXPECT_EQ(img.Pixels, untouched);
  }
  // Up to the edges is inside.
  Picture p(32, 32);
  Terminal(p, 0, 0, 32, 32, 0);
  TPxScreenImage img = ImageOf(p);
  const std::string edges = Move({0, 1, 32, 31, -1}) + Move({0, 0, 32, 31, 1});
  EXPECT_NO_THROW(ApplyRowMoves(Bytes(edges), edges.size(), img));
  TPxScreenImage low = ImageOf(p);
  low.Bytes = 2;
  EXPECT_THROW(ApplyRowMoves(Bytes(good), good.size(), low), EPxDecodeError);
}

// A blurred cell moved elsewhere leaves the viewer blurred there: that cell is sent exact
// once still, and a move of exact cells blurs nothing.
TEST(RowMoves, BlurredCellsTakeTheirResendAlong) {
  TPxLossyTiles lossy;
  lossy.BeginGrab(128, 256, 0, true);
  lossy.Queue(0, 0, 0, 64, 0, 64);  // cell 0,0 holds a JPEG
  lossy.EndGrab();
  lossy.BeginGrab(128, 256, 1000, true);
  lossy.Moved(0, 64, 0, 64, 130);     // lands in cells 0,2 and 0,3
  lossy.Moved(64, 128, 64, 128, 64);  // exact cells
  lossy.EndGrab();
  lossy.BeginGrab(128, 256, 1100, true);
  EXPECT_FALSE(lossy.Due(0, 2)) << "changed just now";
  lossy.EndGrab();
  lossy.BeginGrab(128, 256, 1300, true);
  EXPECT_TRUE(lossy.Due(0, 2));
  EXPECT_TRUE(lossy.Due(0, 3));
  EXPECT_FALSE(lossy.Due(0, 1));
  EXPECT_FALSE(lossy.Due(1, 2));
}

}  // namespace
}  // namespace px
