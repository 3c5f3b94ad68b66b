// TPxScreenPainter: the picture drawn at scale 1 and scaled, the cursor box, the AND/XOR/OR
// cursor drawing, the pointer each drawing asks for, and the stored paint state.
#include "desktop/playback/screen_painter.h"

#include <gtest/gtest.h>

#include "desktop/capture/cursor_shape.h"
#include "desktop/codec/tile_codec.h"
#include "desktop/playback/memory_surface.h"
#include "playback_test_util.h"

namespace px::test {
namespace {

// Opaque colours in the surface's 0xAARRGGBB form.
constexpr std::uint32_t kBlack = 0xFF000000u, kWhite = 0xFFFFFFFFu;

// A cursor position record: V visible, X and Y, and U the user who moved it. An empty user leaves
// U out, which the pointer tests treat as a move on the host.
std::string CursorAt(int x, int y, const PxText& user = u"") {
  TPxRecord rec;
  rec.setAsBoolean(u"V", true);
  rec.setAsInteger(u"X", x);
  rec.setAsInteger(u"Y", y);
  if (!user.empty())
    rec.setAsText(u"U", user);
  return rec.toCode();
}

// A custom cursor shape built from ARGB pixels by the capture's own colour and mask bitmap
// builders, with hot spot HX, HY.
std::string CustomShape(const std::vector<std::uint32_t>& argb, int w, int h, int hx, int hy) {
  TPxRecord rec;
  rec.setAsInteger(u"HX", hx);
  rec.setAsInteger(u"HY", hy);
  PxMemoryStream i{CursorColorBitmap(argb, w, h, 3), 0}, m{CursorMaskBitmap(argb, w, h), 0};
  rec.setAsByteStream(u"I", &i);
  rec.setAsByteStream(u"M", &m);
  return rec.toCode();
}

// What the viewer link does with one arrival of updates.
struct Session {
  // Mirrors the viewer link: the screen update is applied first, and cursor data only once some
  // screen has arrived. The paint state is stored after each accepted arrival.
  TPxScreenPlayback scr;
  TPxScreenPainter painter;
  TPxDrawParams params{.HaveScreen = false};

  void Arrive(const std::string& screen, const std::string& cursor) {
    // A true result means the data changed the screen. The empty string used for cursor-only
    // arrivals leaves ScreenChanged false, as checked later.
    if (scr.PaintScreen(screen)) {
      painter.setScreenChanged();
      params.HaveScreen = true;
    }
    if (params.HaveScreen) {
      if (scr.PaintCursor(cursor))
        painter.setCursorChanged();
      // This stored state is what StoredState() returns in the tests below.
      painter.StorePaintState();
    }
  }
  TPxDrawResult Draw(DrawingSurface& s, bool full = false) {
    // Always draws over the whole surface. full = true asks for a complete repaint. Otherwise the
    // painter may draw only what changed since the stored state.
    return painter.Draw(scr, s, s.Width(), s.Height(), full, params);
  }
};

::testing::AssertionResult SameAsPicture(const MemorySurface& s, const Picture& p) {
  // Reports the first differing pixel, so a failure points at a place rather than only saying
  // "different".
  if (s.Width() != p.Width || s.Height() != p.Height)
    return ::testing::AssertionFailure() << "size";
  for (int y = 0; y < p.Height; ++y)
    for (int x = 0; x < p.Width; ++x)
      if (s.Pixel(x, y) != p.At(x, y))
        return ::testing::AssertionFailure() << "differs at (" << x << ", " << y << ")";
  return ::testing::AssertionSuccess();
}

TEST(ScreenPainter, DecodedUpdatesDrawnOneToOneEqualThePicture) {
  // The odd height and the second seed shift the checker, so the delta touches many blocks.
  const Picture a = Pattern(150, 101), b = Pattern(150, 101, 1);
  Session v;
  MemorySurface surface(150, 101);
  v.Arrive(FullUpdate(a), "");
  v.Draw(surface);
  // Surface and picture are both 150×101, so the scale is exactly 1.
  EXPECT_EQ(v.painter.State().Scale, 1.0);
  EXPECT_TRUE(SameAsPicture(surface, a));
  v.Arrive(DeltaUpdate(a, b), "");
  v.Draw(surface);
  EXPECT_TRUE(SameAsPicture(surface, b));

  // Cursor updates before the first screen are dropped by the link; nothing to draw.
  Session early;
  // Without a screen, Arrive never calls PaintCursor, so the cursor stays invisible and Draw asks
  // for no pointer change.
  early.Arrive("", CursorAt(5, 5));
  EXPECT_FALSE(early.scr.CursorVisible());
  EXPECT_EQ(early.Draw(surface).Pointer, TPxPointerRequest::Keep);
}

TEST(ScreenPainter, IncrementalCursorDrawingMatchesAFullRepaint) {
  // A 3 × 3 pointer: white ring, black centre, hot spot in the middle.
  const std::vector<std::uint32_t> argb = {kWhite, kWhite, kWhite, kWhite, kBlack, kWhite, kWhite, kWhite, kWhite};
  const Picture pic = Pattern(96, 64);
  Session v;
  MemorySurface viewer(96, 64);
  v.Arrive(FullUpdate(pic), CursorAt(10, 10));
  v.Arrive("", CustomShape(argb, 3, 3, 1, 1));
  v.Draw(viewer);
  // These positions include corners where the 3×3 box is clipped, and a one-pixel move from (40,
  // 30) whose box overlaps the previous one.
  for (auto [x, y] : {std::pair(40, 30), std::pair(2, 2), std::pair(95, 63), std::pair(0, 0), std::pair(41, 30)}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    v.Arrive("", CursorAt(x, y));
    EXPECT_FALSE(v.painter.StoredState().ScreenChanged);
    v.Draw(viewer);
    // A fresh surface is black, so any part the full repaint fails to copy shows up as a
    // difference from the picture.
    MemorySurface reference(96, 64);  // black: every piece of the picture must be copied
    v.Draw(reference, true);
    EXPECT_EQ(viewer.Pixels(), reference.Pixels());
    for (int py = 0; py < 64; ++py)
      for (int px = 0; px < 96; ++px) {
        // With the hot spot at (1, 1), the 3×3 shape covers x−1…x+1 and y−1…y+1. Only those pixels
        // may differ from the picture.
        const bool underCursor = px >= x - 1 && px <= x + 1 && py >= y - 1 && py <= y + 1;
        if (underCursor)
          continue;
        ASSERT_EQ(reference.Pixel(px, py), pic.At(px, py)) << px << "," << py;
      }
    EXPECT_EQ(viewer.Pixel(x, y), kBlack) << "the cursor's centre is at the position";
  }
  // Moving away leaves the picture as it was where the cursor had been.
  v.Arrive("", CursorAt(80, 10));
  v.Draw(viewer);
  for (int y = 28; y <= 32; ++y)
    for (int x = 38; x <= 43; ++x)
      EXPECT_EQ(viewer.Pixel(x, y), pic.At(x, y)) << x << "," << y;
}

// The changes from one 32-bit picture to the next as tiles.
std::string TileUpdate(const Picture& from, const Picture& to) {
  std::string tiles;
  // The tile encoder compares the two bottom-up buffers and writes only the changed tiles into the
  // "tl" string.
  EncodeChangedTiles(Buffer32(from).data(), Buffer32(to).data(), from.Width, from.Height, 0, tiles);
  TPxRecord rec;
  rec.setAsString(u"tl", tiles);
  return rec.toCode();
}

// Updates that touch a few rows are drawn by copying those rows only: after every drawing the
// viewer's surface must equal a whole repaint of the same session state, cursor included.
TEST(ScreenPainter, DrawingOnlyTheChangedRowsMatchesAWholeRepaint) {
  const std::vector<std::uint32_t> argb = {kWhite, kWhite, kWhite, kWhite, kBlack, kWhite, kWhite, kWhite, kWhite};
  const Picture other = Pattern(96, 80, 1);
  Picture pic = Pattern(96, 80);
  // "whole" gets the same arrivals but is always redrawn in full onto a new black surface, so it
  // serves as the reference.
  Session v, whole;  // drawn as the viewer is, and always whole onto a black surface
  MemorySurface viewer(96, 80);
  for (Session* s : {&v, &whole}) {
    s->Arrive(FullUpdate(pic), CursorAt(10, 10));
    s->Arrive("", CustomShape(argb, 3, 3, 1, 1));
  }
  v.Draw(viewer);
  struct Step {
    const char* what;
    int top, rows;     // picture rows replaced (none when rows == 0)
    bool tiles;        // as tiles, else as a block stream
    int cursorX = -1;  // the cursor moves there with the update
    bool drawAfter = true;
  };
  // The steps mix tiles and block streams, change rows at the top, bottom and under the cursor,
  // and move the cursor into a changed band. They also include skipped draws, an empty update, and
  // a change to all 80 rows with the cursor at (80, 1).
  const Step steps[] = {
      {"tiles near the top", 2, 3, true},
      {"tiles near the bottom", 75, 5, true},
      {"blocks in the middle", 40, 2, false},
      {"under the cursor", 9, 3, true},
      {"the cursor moves onto a change", 60, 4, true, 50},
      {"two arrivals before one drawing (first)", 20, 2, true, -1, false},
      {"two arrivals before one drawing (second)", 70, 2, false, 30},
      {"nothing changes", 0, 0, true},
      {"everything changes", 0, 80, true, 80},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Picture next = pic;
    // The replaced rows take the other pattern XORed with the row number. Each replaced row
    // therefore differs from the current picture.
    for (int y = step.top; y < step.top + step.rows; ++y)
      for (int x = 0; x < next.Width; ++x)
        next.At(x, y) = other.At(x, y) ^ static_cast<std::uint32_t>(y);
    const std::string screen = step.tiles ? TileUpdate(pic, next) : DeltaUpdate(pic, next);
    // The cursor lands on the row just below the top of the changed band, inside it.
    const std::string cursor = step.cursorX >= 0 ? CursorAt(step.cursorX, step.top + 1) : "";
    // pic keeps what both sessions now hold, so the next step's update is computed from it.
    pic = next;
    for (Session* s : {&v, &whole})
      s->Arrive(step.rows > 0 ? screen : "", cursor);
    // The first of two arrivals is not drawn. The drawing after the second must then cover the
    // rows of both updates.
    if (!step.drawAfter)
      continue;
    v.Draw(viewer);
    MemorySurface reference(96, 80);
    whole.Draw(reference, true);
    EXPECT_EQ(viewer.Pixels(), reference.Pixels());
    // A second draw with no arrival in between must leave the surface unchanged. Redrawing the
    // cursor over itself would break this check.
    v.Draw(viewer);  // drawn again without an arrival: the cursor must not be drawn twice
    EXPECT_EQ(viewer.Pixels(), reference.Pixels());
  }
}

// Two places one update changed far apart are drawn alone: the rows between them are left
// as the surface has them.
TEST(ScreenPainter, PlacesChangedFarApartAreDrawnAlone) {
  const Picture other = Pattern(96, 80, 1);
  Picture pic = Pattern(96, 80);
  Session v;
  MemorySurface viewer(96, 80);
  v.Arrive(FullUpdate(pic), "");
  v.Draw(viewer);
  Picture next = pic;
  // The changed rows 2–3 and 76–77 are far apart. Row 30 lies between them and is painted white
  // directly on the surface.
  for (int y : {2, 3, 76, 77})
    for (int x = 0; x < next.Width; ++x)
      next.At(x, y) = other.At(x, y) ^ 0x00FF00u;
  v.Arrive(TileUpdate(pic, next), "");
  viewer.FillRect(0, 30, 96, 31, kWhite);  // a row between, where nothing changed
  v.Draw(viewer);
  for (int y : {2, 3, 76, 77})
    EXPECT_EQ(viewer.Pixel(10, y), next.At(10, y)) << "row " << y;
  // The white survives only if the two changed places were copied separately, not as one span from
  // row 2 to 77.
  EXPECT_EQ(viewer.Pixel(10, 30), kWhite);
}

TEST(ScreenPainter, ScalingSizesBordersAndKnownPixels) {
  // Red steps 0, 60, 120, 180 along x and green does the same along y, within every 4×4 block.
  // Blue is x/8, which is constant inside such a block. This makes both the nearest and the
  // averaged results predictable.
  Picture pic{1600, 1200, std::vector<std::uint32_t>(1600 * 1200)};
  for (int y = 0; y < 1200; ++y)
    for (int x = 0; x < 1600; ++x)
      pic.At(x, y) = 0xFF000000u | static_cast<std::uint32_t>(x % 4 * 60) << 16 |
                     static_cast<std::uint32_t>(y % 4 * 60) << 8 | (x / 8 % 256);
  Session v;
  v.Arrive(FullUpdate(pic), "");
  MemorySurface s(800, 300);
  s.FillRect(0, 0, 800, 300, 0xFF777777u);
  v.Draw(s);
  // The ratios are 800/1600 = 0.5 and 300/1200 = 0.25. Taking 0.25 gives a 400×300 picture at the
  // left and black beyond it.
  EXPECT_EQ(v.painter.State().Scale, 0.25) << "the smaller ratio keeps the aspect";
  // Nearest: target pixel (x, y) shows source pixel (4x + 2, 4y + 2).
  EXPECT_EQ(s.Pixel(100, 50), pic.At(402, 202));
  // The last target pixel (399, 299) maps to source (4·399+2, 4·299+2) = (1598, 1198).
  EXPECT_EQ(s.Pixel(399, 299), pic.At(1598, 1198));
  EXPECT_EQ(s.Pixel(400, 0), kBlack) << "black right of column 400";
  EXPECT_EQ(s.Pixel(799, 299), kBlack);
  // Viewer coordinates map back by dividing by the scale: 100 / 0.25 = 400.
  EXPECT_EQ(MapToRemote(100, 0.25), 400);
  EXPECT_EQ(MapToRemote(50, 0.25), 200);

  // Smooth shrinking averages each 4 × 4 block: red 0,60,120,180 -> 90, green likewise.
  v.params.SmoothScale = true;
  v.Draw(s, true);
  // Red and green both average (0+60+120+180)/4 = 90. Blue is 402/8 = 50 across the block, so it
  // is unchanged.
  EXPECT_EQ(s.Pixel(100, 50), 0xFF000000u | 90u << 16 | 90u << 8 | (402 / 8 % 256));

  // Enlarging never smooths.
  Session big;
  const Picture small = Pattern(20, 10);
  big.Arrive(FullUpdate(small), "");
  big.params.SmoothScale = true;
  MemorySurface s2(40, 30);
  big.Draw(s2);
  // The ratios are 40/20 = 2 and 30/10 = 3. With 2, the picture is 40×20 and rows 20–29 stay
  // black.
  EXPECT_EQ(big.painter.State().Scale, 2.0);
  EXPECT_EQ(s2.Pixel(7, 7), small.At(3, 3));
  EXPECT_EQ(s2.Pixel(5, 25), kBlack) << "below the picture";
  EXPECT_EQ(MapToRemote(3, 2.0), 2) << "nearest(1.5) is 2";
  EXPECT_EQ(MapToRemote(5, 2.0), 2) << "nearest(2.5) is 2";
}

TEST(ScreenPainter, CursorBox) {
  Session v;
  v.Arrive(FullUpdate(Pattern(64, 48)), "");
  const std::vector<std::uint32_t> argb(8 * 6, kWhite);
  // The shape is 8×6 with its hot spot at (2, 3). The box therefore starts 2 left of and 3 above
  // the position.
  v.Arrive("", CustomShape(argb, 8, 6, 2, 3));
  struct Case {
    int x, y;
    bool visible;
    bool valid;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  };
  // At (10, 10) the box is 8..16 × 7..13. At (64, 48) the far corner (70, 51) is clamped to (63,
  // 47). One past the screen edge still counts as valid, but 65 or −1 do not, and neither does a
  // hidden cursor.
  const Case cases[] = {
      {10, 10, true, true, 8, 7, 16, 13},
      {0, 0, true, true, 0, 0, 6, 3},        // clamped at the top-left
      {64, 48, true, true, 62, 45, 63, 47},  // on the far edges: still valid, clamped
      {65, 10, true, false},
      {10, -1, true, false},
      {10, 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    TPxRecord rec;
    rec.setAsBoolean(u"V", c.visible);
    rec.setAsInteger(u"X", c.x);
    rec.setAsInteger(u"Y", c.y);
    v.Arrive("", rec.toCode());
    const TPxCursorBox box = v.painter.CursorBox(v.scr);
    EXPECT_EQ(box.Valid, c.valid);
    if (c.valid) {
      EXPECT_EQ((std::vector{box.X1, box.Y1, box.X2, box.Y2}), (std::vector{c.x1, c.y1, c.x2, c.y2}));
    }
  }
  EXPECT_EQ(AutoScrollPosition(100, 120, 300), 72) << "cursor left of position + 48";
  EXPECT_EQ(AutoScrollPosition(100, 400, 300), 164) << "cursor beyond the view";
  EXPECT_EQ(AutoScrollPosition(100, 200, 300), 100);
}

// A BMP file: 1 bit per pixel (palette black, white) when bits is 1, else 32 bits.
std::string Bmp(int w, int h, int bits, const std::vector<std::uint32_t>& topDown) {
  // Each row is padded to 4 bytes: a 2-pixel 1-bit row takes (2+31)/32·4 = 4 bytes. A 1-bit file
  // also carries a 2-entry palette, 8 bytes.
  const int stride = (w * bits + 31) / 32 * 4, palette = bits == 1 ? 8 : 0;
  std::string f = "BM";
  auto u32 = [&](std::uint32_t x) {
    for (int i = 0; i < 4; ++i)
      f.push_back(static_cast<char>(x >> (8 * i)));
  };
  auto u16 = [&](unsigned x) {
    f.push_back(static_cast<char>(x));
    f.push_back(static_cast<char>(x >> 8));
  };
  // The file header holds the total size, a reserved zero, and the offset of the pixels after both
  // headers and the palette.
  u32(static_cast<std::uint32_t>(14 + 40 + palette + stride * h)), u32(0),
      u32(static_cast<std::uint32_t>(14 + 40 + palette));
  // The info header: size 40, width, and a positive height, so rows are stored bottom first. Then
  // planes 1 and the bit count.
  u32(40), u32(static_cast<std::uint32_t>(w)), u32(static_cast<std::uint32_t>(h)), u16(1),
      u16(static_cast<unsigned>(bits));
  // No compression, the pixel byte count, and zero resolution and colour counts.
  u32(0), u32(static_cast<std::uint32_t>(stride * h)), u32(0), u32(0), u32(0), u32(0);
  if (bits == 1)
    u32(0x000000), u32(0xFFFFFF);
  // Bottom row first. In 1-bit rows any non-black pixel sets its bit, most significant bit first.
  // In 32-bit rows the bytes are blue, green, red, 0.
  for (int y = h - 1; y >= 0; --y) {
    std::string row(static_cast<std::size_t>(stride), '\0');
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = topDown[static_cast<std::size_t>(y * w + x)] & 0xFFFFFF;
      if (bits == 1)
        row[static_cast<std::size_t>(x / 8)] =
            static_cast<char>(row[static_cast<std::size_t>(x / 8)] | (c ? 0x80 >> (x % 8) : 0));
      else
        for (int k = 0; k < 4; ++k)
          row[static_cast<std::size_t>(4 * x + k)] = static_cast<char>(c >> (8 * k));
    }
    f += row;
  }
  return f;
}

std::string Shape(const std::string* image, const std::string& mask) {
  TPxRecord rec;
  rec.setAsInteger(u"HX", 0);
  rec.setAsInteger(u"HY", 0);
  PxMemoryStream i{image ? *image : std::string(), 0}, m{mask, 0};
  if (image)
    rec.setAsByteStream(u"I", &i);
  rec.setAsByteStream(u"M", &m);
  return rec.toCode();
}

TEST(ScreenPainter, AndXorOrOverKnownPixels) {
  const std::uint32_t bg[4] = {0xFF123456u, 0xFF808080u, 0xFFF0F0F0u, 0xFF0F0F0Fu};
  const Picture pic{2, 2, {bg[0], bg[1], bg[2], bg[3]}};
  Session v;
  v.Arrive(FullUpdate(pic), CursorAt(0, 0));
  MemorySurface s(2, 2);

  // Monochrome, mask of double height: AND 1 / XOR 0 keeps the screen, 0 / 0 is black,
  // 0 / 1 white and 1 / 1 inverts.
  v.Arrive("", Shape(nullptr, Bmp(2, 4, 1, {kWhite, kBlack, kBlack, kWhite, kBlack, kBlack, kWhite, kWhite})));
  v.Draw(s, true);
  EXPECT_EQ(s.Pixels(), (std::vector<std::uint32_t>{bg[0], kBlack, kWhite, 0xFFF0F0F0u}));
  EXPECT_EQ(v.painter.State().CurPaintH, 4) << "the remembered rectangle covers the whole mask";

  // Colour: the mask (same height) is ANDed, then the image ORed.
  const std::string image = Bmp(2, 2, 32, {0x0000F0, 0x112233, 0x000000, 0xFF0000});
  v.Arrive("", Shape(&image, Bmp(2, 2, 32, {kWhite, kBlack, kWhite, kBlack})));
  v.Draw(s, true);
  EXPECT_EQ(s.Pixels(), (std::vector<std::uint32_t>{0xFF1234F6u, 0xFF112233u, bg[2], 0xFFFF0000u}));

  // The same shape from the capture's own bitmaps: opaque pixels replace, transparent keep.
  const std::vector<std::uint32_t> argb = {0xFF00FF00u, 0, 0, 0xFFFFFFFFu};
  v.Arrive("", CustomShape(argb, 2, 2, 0, 0));
  v.Draw(s, true);
  EXPECT_EQ(s.Pixels(), (std::vector<std::uint32_t>{0xFF00FF00u, bg[1], bg[2], kWhite}));
}

TEST(ScreenPainter, PointerRequestsAndWhenTheCursorIsDrawn) {
  const Picture pic = Pattern(32, 32);
  const std::vector<std::uint32_t> argb(4, 0xFF0000FFu);  // 2 × 2 opaque blue
  struct Case {
    const char* name;
    bool visible, container, inControl, exact, standard;
    const char16_t* mover;
    TPxPointerRequest pointer;
    bool drawn, otherUser;
  };
  using P = TPxPointerRequest;
  // Each case sets visibility, the container, control and exact-cursor flags, the shape kind and
  // the mover. It gives the pointer the painter must request, whether the cursor is painted into
  // the picture, and whether it counts as another user's.
  const Case cases[] = {
      {"hidden", false, true, true, false, false, u"me", P::Dot, false, false},
      {"off-screen bitmap", true, false, true, false, false, u"me", P::Keep, true, false},
      {"moved by someone else", true, true, true, false, false, u"bob", P::Dot, true, true},
      {"moved on the host", true, true, false, false, false, u"", P::Dot, true, true},
      {"own, in control, custom", true, true, true, false, false, u"me", P::Arrow, false, false},
      {"own, in control, standard", true, true, true, true, true, u"me", P::Standard, false, false},
      {"own, in control, exact custom", true, true, true, true, false, u"me", P::Dot, true, false},
      {"own, not in control, standard", true, true, false, false, true, u"me", P::Dot, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session v;
    v.params.HasContainer = c.container;
    v.params.MouseInControl = c.inControl;
    v.params.ExactCursor = c.exact;
    v.params.OwnName = u"me";
    TPxRemoteCursorMark noMark;
    noMark.setStyle(rcm_None);
    v.params.Mark = &noMark;
    v.Arrive(FullUpdate(pic), "");
    if (c.standard) {
      TPxRecord std;
      std.setAsInteger(u"C", 1);  // invisible shape, so only the request matters
      v.Arrive("", std.toCode());
    } else {
      v.Arrive("", CustomShape(argb, 2, 2, 0, 0));
    }
    TPxRecord pos;
    pos.setAsBoolean(u"V", c.visible);
    pos.setAsInteger(u"X", 10);
    pos.setAsInteger(u"Y", 10);
    // An empty mover leaves U out, which stands for a move made on the host.
    if (*c.mover)
      pos.setAsText(u"U", c.mover);
    v.Arrive("", pos.toCode());
    MemorySurface s(32, 32);
    const TPxDrawResult r = v.Draw(s);
    EXPECT_EQ(r.Pointer, c.pointer);
    if (c.pointer == P::Standard) {
      EXPECT_EQ(r.StandardCursor, 1);
    }
    EXPECT_EQ(r.OtherUserCursor, c.otherUser);
    // CurPaint tells whether the cursor was painted into the picture rather than left to the local
    // pointer.
    EXPECT_EQ(v.painter.State().CurPaint, c.drawn);
    if (!c.standard) {
      // Only custom shapes are checked on the pixels, because the standard one sent here is
      // invisible.
      EXPECT_EQ(s.Pixel(10, 10) == 0xFF0000FFu, c.drawn);
    }
  }
}

TEST(ScreenPainter, MarkAroundACursorMovedBySomeoneElse) {
  Session v;
  v.params.OwnName = u"me";
  v.params.HasContainer = true;
  TPxRemoteCursorMark mark;
  mark.setStyle(rcm_Square);
  v.params.Mark = &mark;
  // With the 2×2 shape at (20, 20), the cursor covers 20–21. The square mark adds 3 on each side,
  // giving 17..24: an 8×8 rectangle from (17, 17).
  v.Arrive(FullUpdate(Pattern(40, 40)), CursorAt(20, 20, u"bob"));
  v.Arrive("", CustomShape(std::vector<std::uint32_t>(4, kWhite), 2, 2, 0, 0));
  MemorySurface s(40, 40);
  v.Draw(s);
  EXPECT_EQ(s.Pixel(17, 20), 0xFFFF0000u) << "outline in Color2 (255 = red)";
  EXPECT_EQ(s.Pixel(18, 18), 0xFF800000u) << "fill in Color1 (128 = dark red)";
  const TPxPaintState& st = v.painter.State();
  EXPECT_EQ((std::vector{st.CurPaintX, st.CurPaintY, st.CurPaintW, st.CurPaintH}), (std::vector{17, 17, 8, 8}))
      << "the remembered rectangle grows by the mark's size";

  // Erased completely when the cursor moves away.
  const Picture pic = Pattern(40, 40);
  v.Arrive("", CursorAt(5, 5, u"bob"));
  v.Draw(s);
  // Rows and columns 16–25 cover the whole mark and more. All of it must be back to the picture.
  for (int y = 16; y < 26; ++y)
    for (int x = 16; x < 26; ++x)
      EXPECT_EQ(s.Pixel(x, y), pic.At(x, y)) << x << "," << y;
}

TEST(ScreenPainter, DrawingIntoAnotherSurfaceLeavesTheViewersResult) {
  const Picture pic = Pattern(48, 40);
  const std::vector<std::uint32_t> argb(9, 0xFF00FF00u);
  Session a, b;
  MemorySurface viewerA(48, 40), viewerB(48, 40), other(48, 40);
  for (Session* v : {&a, &b}) {
    v->Arrive(FullUpdate(pic), CursorAt(10, 10));
    v->Arrive("", CustomShape(argb, 3, 3, 1, 1));
  }
  a.Draw(viewerA);
  b.Draw(viewerB);
  // The cursor moves to (12, 20), (19, 17) and (26, 14). Each move is drawn first into an
  // unrelated surface, then into the viewer.
  for (int step = 0; step < 3; ++step) {
    const std::string move = CursorAt(12 + 7 * step, 20 - 3 * step);
    a.Arrive("", move);
    b.Arrive("", move);
    a.Draw(other);  // the data event's own bitmap first
    a.Draw(viewerA);
    b.Draw(viewerB);
    EXPECT_EQ(viewerA.Pixels(), viewerB.Pixels()) << step;
    // Drawing into the other surface must not change the state the viewer's next incremental draw
    // depends on.
    EXPECT_EQ(a.painter.StoredState(), b.painter.StoredState());
  }
}

TEST(ScreenPainter, NoScreenOrNoArea) {
  Session v;
  v.params.HasContainer = true;
  MemorySurface s(10, 10), empty;
  // With no screen yet, the result asks for the dot pointer and no pointer position refresh.
  const TPxDrawResult r = v.Draw(s);
  EXPECT_EQ(r.Pointer, TPxPointerRequest::Dot);
  EXPECT_FALSE(r.RefreshPointerPosition);
  v.Arrive(FullUpdate(Pattern(10, 10)), "");
  // A default-constructed surface has no area. Drawing into it leaves the scale as it was.
  v.Draw(empty, true);  // a surface with no area draws nothing and keeps the scale
  EXPECT_EQ(v.painter.State().Scale, 1.0);
}

}  // namespace
}  // namespace px::test
