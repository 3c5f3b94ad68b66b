// TPxScreenPlayback: screen updates, cursor updates as the host's capture writes them, and
// the cursor bitmaps read from BMP files.
#include "desktop/playback/screen_playback.h"

#include <gtest/gtest.h>

#include <optional>

#include "desktop/capture/cursor_shape.h"
#include "desktop/codec/decode_error.h"
#include "playback_test_util.h"

namespace px::test {
namespace {

// Each field left empty leaves its key out of the record, so a test can check how a missing key is
// read. Designated initializers must follow this declaration order (x, y, u, v, c, hx, hy, i, m),
// which is why calls write `.v` after `.u` and `.c` after `.v`.
struct CursorFields {
  std::optional<int> x{}, y{};
  std::optional<PxText> u{};
  std::optional<bool> v{};
  std::optional<int> c{}, hx{}, hy{};
  std::optional<std::string> i{}, m{};
};

std::string Cursor(const CursorFields& f) {
  TPxRecord rec;
  if (f.v) rec.setAsBoolean(u"V", *f.v);
  if (f.x) rec.setAsInteger(u"X", *f.x);
  if (f.y) rec.setAsInteger(u"Y", *f.y);
  if (f.u) rec.setAsText(u"U", *f.u);
  if (f.c) rec.setAsInteger(u"C", *f.c);
  if (f.hx) rec.setAsInteger(u"HX", *f.hx);
  if (f.hy) rec.setAsInteger(u"HY", *f.hy);
  if (f.i) {
    PxMemoryStream s{*f.i, 0};
    rec.setAsByteStream(u"I", &s);
  }
  if (f.m) {
    PxMemoryStream s{*f.m, 0};
    rec.setAsByteStream(u"M", &s);
  }
  return rec.toCode();
}

// Opaque ARGB colours used as expected pixels. Decoded cursor masks use kBlack where the pointer
// is opaque and kWhite where it is transparent.
constexpr std::uint32_t kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu, kWhite = 0xFFFFFFFFu,
                        kBlack = 0xFF000000u;

// An empty string or a record without parts returns false. A full update creates the picture, and
// a delta update raises ScreenVersion.
TEST(ScreenPlayback, ScreenUpdatesAndErrors) {
  TPxScreenPlayback scr;
  EXPECT_FALSE(scr.PaintScreen(""));
  EXPECT_EQ(scr.Image(), nullptr);
  const Picture a = Pattern(64, 48), b = Pattern(64, 48, 1);
  EXPECT_TRUE(scr.PaintScreen(FullUpdate(a)));
  ASSERT_NE(scr.Image(), nullptr);
  EXPECT_EQ(scr.Image()->Width, 64);
  const std::uint64_t version = scr.ScreenVersion();
  EXPECT_TRUE(scr.PaintScreen(DeltaUpdate(a, b)));
  EXPECT_GT(scr.ScreenVersion(), version);
  EXPECT_FALSE(scr.PaintScreen(TPxRecord().toCode())) << "an update without parts applies nothing";

  // The single "scr" item starts its fill at 64 * 48 * 4 = 12288, the byte size of the 64 × 48
  // picture at 4 bytes per pixel, so anything it writes lies past the end.
  TPxRecord bad;
  TPxRecord* item = bad.NewArray(u"scr")->NewRecord(0);
  item->setAsInteger(u"at", 64 * 48 * 4);
  item->setAsString(u"img", std::string("\xF4\x04\x11", 3));
  EXPECT_THROW(scr.PaintScreen(bad.toCode()), EPxDecodeError) << "a fill past the picture";
  EXPECT_ANY_THROW(scr.PaintScreen("not code text"));

  // A 4-bit picture within the decoder's byte limit but 1 GiB once drawn at 32 bits.
  TPxRecord huge;
  // 16384 × 16384 pixels is 134,217,728 bytes at 4 bits per pixel but 1,073,741,824 bytes at 4
  // bytes per pixel. The throw must happen before the current picture is replaced, as the checks
  // on the next lines require.
  TPxRecord* res = huge.NewRecord(u"res");
  res->setAsInteger(u"Width", 16384);
  res->setAsInteger(u"Height", 16384);
  res->setAsInteger(u"Bits", 4);
  res->setAsInteger(u"Bytes", 0);
  EXPECT_THROW(scr.PaintScreen(huge.toCode()), EPxDecodeError);
  ASSERT_NE(scr.Image(), nullptr);
  EXPECT_EQ(scr.Image()->Width, 64) << "the previous picture stays";
}

// While the cursor is hidden, a move updates both old and new position and returns false, so only
// a user or visibility change reports true.
TEST(ScreenPlayback, PositionUserAndVisibility) {
  TPxScreenPlayback scr;
  EXPECT_FALSE(scr.PaintCursor(""));
  EXPECT_FALSE(scr.CursorVisible());

  // Hidden cursor: the old position follows the new one, so a move alone is no change.
  EXPECT_FALSE(scr.PaintCursor(Cursor({.x = 10, .y = 20})));
  EXPECT_EQ(std::pair(scr.CursorOldX(), scr.CursorOldY()), std::pair(10, 20));
  EXPECT_EQ(std::pair(scr.CursorX(), scr.CursorY()), std::pair(10, 20));
  EXPECT_TRUE(scr.PaintCursor(Cursor({.x = 11, .y = 20, .u = u"bob"}))) << "a new user is a change";

  EXPECT_TRUE(scr.PaintCursor(Cursor({.v = true})));
  EXPECT_FALSE(scr.PaintCursor(Cursor({.v = true}))) << "visibility unchanged";
  // Once the cursor is visible, the old position keeps the previous place (11, 20) while the new
  // one becomes (30, 5).
  EXPECT_TRUE(scr.PaintCursor(Cursor({.x = 30, .y = 5, .u = u"alice"})));
  EXPECT_EQ(std::pair(scr.CursorOldX(), scr.CursorOldY()), std::pair(11, 20));
  EXPECT_EQ(std::pair(scr.CursorX(), scr.CursorY()), std::pair(30, 5));
  EXPECT_EQ(scr.CursorUser(), u"alice");
  // Leaving U out clears the user to empty, and that alone counts as a change even though the
  // position is the same.
  EXPECT_TRUE(scr.PaintCursor(Cursor({.x = 30, .y = 5}))) << "same place, moved locally now";
  EXPECT_EQ(scr.CursorUser(), u"");
  EXPECT_TRUE(scr.PaintCursor(Cursor({.x = 7}))) << "an absent Y reads 0";
  EXPECT_EQ(std::pair(scr.CursorX(), scr.CursorY()), std::pair(7, 0));
}

// Each of the four bppLimit values makes the helper write a different BMP, and every one must
// decode to the same pixels. Transparent pixels come back as kBlack in the colour image and kWhite
// in the mask.
TEST(ScreenPlayback, CustomShapeFromCaptureBitmaps) {
  // 4 × 2 pointer: red, green, transparent, blue / white, transparent, black, red.
  const std::vector<std::uint32_t> argb = {0xFFFF0000u, 0xFF00FF00u, 0x00000000u, 0xFF0000FFu,
                                           0xFFFFFFFFu, 0x00000000u, 0xFF000000u, 0xFFFF0000u};
  const std::vector<std::uint32_t> color = {kRed, kGreen, kBlack, kBlue, kWhite, kBlack, kBlack, kRed};
  const std::vector<std::uint32_t> mask = {kBlack, kBlack, kWhite, kBlack, kBlack, kWhite, kBlack, kBlack};
  for (int bppLimit : {0, 1, 2, 3}) {
    SCOPED_TRACE(bppLimit);
    TPxScreenPlayback scr;
    EXPECT_TRUE(scr.PaintCursor(Cursor({.hx = 1, .hy = 2, .i = CursorColorBitmap(argb, 4, 2, bppLimit),
                                        .m = CursorMaskBitmap(argb, 4, 2)})));
    // A custom shape reports shape 0 and not standard, and it takes its hot spot from HX and HY.
    EXPECT_FALSE(scr.CursorStd());
    EXPECT_EQ(scr.CursorShape(), 0);
    EXPECT_EQ(std::pair(scr.CursorHotX(), scr.CursorHotY()), std::pair(1, 2));
    ASSERT_TRUE(scr.CursorImage() && scr.CursorMask());
    EXPECT_EQ(scr.CursorImage()->Pixels, color);
    EXPECT_EQ(scr.CursorMask()->Pixels, mask);
  }
}

// Standard kind 4 is stored negated as -4 with hot spot (3, 8). It has a mask but no colour image,
// and sending the same kind again reports no change.
TEST(ScreenPlayback, StandardShapes) {
  TPxScreenPlayback scr;
  EXPECT_TRUE(scr.PaintCursor(Cursor({.c = 4})));
  EXPECT_TRUE(scr.CursorStd());
  EXPECT_EQ(scr.CursorShape(), -4);
  EXPECT_EQ(std::pair(scr.CursorHotX(), scr.CursorHotY()), std::pair(3, 8));
  ASSERT_NE(scr.CursorMask(), nullptr);
  EXPECT_EQ(scr.CursorImage(), nullptr);
  EXPECT_EQ(scr.CursorMask()->Height, 32) << "monochrome: AND and XOR halves";
  EXPECT_FALSE(scr.PaintCursor(Cursor({.c = 4}))) << "same standard shape";

  // A number without a local shape is taken as the new kind but keeps hot spot and bitmaps.
  const TPxBitmap* before = scr.CursorMask();
  EXPECT_TRUE(scr.PaintCursor(Cursor({.c = 99})));
  EXPECT_EQ(scr.CursorShape(), -99);
  EXPECT_EQ(scr.CursorMask(), before);
  EXPECT_EQ(scr.CursorHotX(), 3);

  // Custom, then back to a standard shape.
  const std::vector<std::uint32_t> argb(4, 0xFFFFFFFFu);
  // A 2 × 2 custom shape sits between two standard updates. C=99 then reports a change even though
  // -99 was the kind before the custom shape.
  EXPECT_TRUE(scr.PaintCursor(Cursor({.hx = 0, .hy = 0, .i = CursorColorBitmap(argb, 2, 2, 3), .m = CursorMaskBitmap(argb, 2, 2)})));
  EXPECT_TRUE(scr.PaintCursor(Cursor({.c = 99}))) << "standard again after a custom shape";
  EXPECT_TRUE(scr.CursorStd());
}

// The starting state is X 5, visible, standard kind 2. Each bad bitmap must throw EPxDecodeError
// and leave X at 5 despite the record's X=50, and the shape must stay standard, so a failed update
// applies nothing.
TEST(ScreenPlayback, BadCursorUpdatesChangeNothing) {
  TPxScreenPlayback scr;
  ASSERT_TRUE(scr.PaintCursor(Cursor({.x = 5, .y = 6, .v = true, .c = 2})));
  const std::vector<std::uint32_t> argb(16, 0xFF00FF00u);
  std::string good = CursorColorBitmap(argb, 4, 4, 3);
  std::string huge = good;
  // The little-endian width field at bytes 18 to 21 becomes 00 00 01 00, which is 0x10000.
  huge[18] = '\x00', huge[19] = '\x00', huge[20] = '\x01';  // width 65536
  // The four cases are the signature alone, the file minus its last byte, the oversized width, and
  // a wrong two-byte signature.
  const std::string cases[] = {"BM", good.substr(0, good.size() - 1), huge, std::string("XX") + good.substr(2)};
  for (const std::string& bmp : cases) {
    EXPECT_THROW(scr.PaintCursor(Cursor({.x = 50, .hx = 0, .hy = 0, .i = bmp})), EPxDecodeError);
    EXPECT_EQ(scr.CursorX(), 5);
    EXPECT_TRUE(scr.CursorStd());
  }
  // X given as text must throw before the position changes.
  TPxRecord wrongType;
  wrongType.setAsText(u"X", u"left");
  EXPECT_ANY_THROW(scr.PaintCursor(wrongType.toCode()));
  EXPECT_EQ(scr.CursorX(), 5);
}

TEST(CursorBitmap, EveryPrefixOfAFileIsRejectedCleanly) {
  const std::vector<std::uint32_t> argb(9 * 5, 0xFF123456u);
  for (int bpp : {0, 1, 2, 3}) {
    const std::string file = CursorColorBitmap(argb, 9, 5, bpp);
    EXPECT_NO_THROW(LoadBmp(file));
    // Every truncated length from 0 to size - 1 must raise EPxDecodeError, while the whole file
    // loads for each bppLimit.
    for (std::size_t n = 0; n < file.size(); ++n) EXPECT_THROW(LoadBmp(file.substr(0, n)), EPxDecodeError) << n;
  }
}

TEST(CursorBitmap, TopDownAndOneBit) {
  // 2 × 2, 1 bit per pixel, top-down (negative height): palette black, white.
  std::string f = "BM";
  // Both helpers append little-endian, lowest byte first.
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&](unsigned v) { f.push_back(static_cast<char>(v)); f.push_back(static_cast<char>(v >> 8)); };
  // File header: total size 70 = 14 + 40 + 8 + 8, reserved 0, and pixel data starting at offset
  // 62, after the two headers and the two-entry palette.
  u32(14 + 40 + 8 + 8), u32(0), u32(14 + 40 + 8);
  // Info header: size 40, width 2, height -2 (top-down), 1 plane, 1 bit per pixel, no compression,
  // 8 image bytes, zero resolutions, 2 colours used, 0 important.
  u32(40), u32(2), u32(static_cast<std::uint32_t>(-2)), u16(1), u16(1), u32(0), u32(8), u32(0), u32(0), u32(2), u32(0);
  u32(0x000000), u32(0xFFFFFF);
  // Rows are padded to 4 bytes. 0x40 is bits 01 from the top bit, giving palette indices 0 then 1,
  // and 0x80 gives 1 then 0. Because the height is negative, the first row in the file is the top
  // row.
  u32(0x40), u32(0x80);  // top row: black, white; bottom row: white, black
  const TPxBitmap b = LoadBmp(f);
  EXPECT_EQ(b.Pixels, (std::vector<std::uint32_t>{kBlack, kWhite, kWhite, kBlack}));
}

}  // namespace
}  // namespace px::test
