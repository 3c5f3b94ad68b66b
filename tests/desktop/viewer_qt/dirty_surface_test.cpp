// DirtySurface: what a drawing changed, so the viewer repaints only that.
#include "desktop/viewer_qt/dirty_surface.h"

#include <gtest/gtest.h>

#include "desktop/playback/memory_surface.h"

namespace px {
namespace {

// Builds a row-major w*h buffer of one colour; the size is multiplied as std::size_t, so the
// product is not computed in int.
std::vector<std::uint32_t> Filled(int w, int h, std::uint32_t c) {
  return std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h, c);
}

TEST(DirtySurface, CopiesRecordOnlyThePixelsThatChange) {
  constexpr int W = 64, H = 48;
  constexpr std::uint32_t kGrey = 0xFF808080u;
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> changed;  // picture pixels that differ from the surface
    QRegion expected;
  };
  const Case cases[] = {
      {"nothing changed", {}, QRegion()},
      {"one pixel", {{10, 20}}, QRegion(10, 20, 1, 1)},
      {"a span on consecutive rows joins into one box", {{5, 3}, {9, 4}}, QRegion(5, 3, 5, 2)},
      {"rows apart stay apart", {{0, 0}, {63, 47}}, QRegion(0, 0, 1, 1) + QRegion(63, 47, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySurface target(W, H);
    std::vector<std::uint32_t> picture = Filled(W, H, kGrey);
    // Primes the target with the unchanged picture, so the only pixels that later differ are the
    // red ones written below.
    target.CopyPixels(0, 0, {picture.data(), W, H, W}, 0, 0, W, H);
    for (auto [x, y] : c.changed)
      picture[static_cast<std::size_t>(y) * W + x] = 0xFFFF0000u;
    // The wrapper is created only after priming, so the priming copy is not counted as dirty.
    DirtySurface dirty(target);
    // In strips, as the painter copies a picture without a cursor.
    for (int y = 0; y < H; y += 32)
      dirty.CopyPixels(0, y, {picture.data(), W, H, W}, 0, y, W, std::min(32, H - y));
    // With H = 48 the strips are rows 0..31 and 32..47, so (63,47) comes from the second strip and
    // must still be recorded.
    EXPECT_EQ(dirty.Dirty(), c.expected);
    // Dirty tracking only narrows what is reported; the target must match the whole picture,
    // including the unchanged pixels.
    EXPECT_EQ(target.Pixels(), picture) << "the copy still happens in full";
  }
}

TEST(DirtySurface, OtherDrawingRecordsItsClippedRectangle) {
  MemorySurface target(20, 10);
  DirtySurface dirty(target);
  // The 40x40 fill at (15,5) is clipped to the 20x10 surface, leaving 5x5.
  dirty.FillRect(15, 5, 40, 40, 0xFF000000u);
  // A vertical line from (2,1) to (2,3) covers one column over three rows, so 1x3.
  dirty.Line(2, 1, 2, 3, 0xFFFFFFFFu);
  EXPECT_EQ(dirty.Dirty(), QRegion(15, 5, 5, 5) + QRegion(2, 1, 1, 3));
}

TEST(DirtySurface, ManyPiecesBecomeTheirBoundingBox) {
  constexpr int W = 200, H = 200;
  MemorySurface target(W, H);
  std::vector<std::uint32_t> picture = Filled(W, H, 0xFF000000u);
  // Each even row y gets one white pixel at x = y/2: 100 pixels from (0,0) to (99,198), one row
  // apart.
  for (int y = 0; y < H; y += 2)
    picture[static_cast<std::size_t>(y) * W + y / 2] = 0xFFFFFFFFu;
  DirtySurface dirty(target);
  dirty.CopyPixels(0, 0, {picture.data(), W, H, W}, 0, 0, W, H);
  // The 100 separate one-pixel pieces are reported as their bounding box: x 0..99 gives width 100,
  // y 0..198 gives height 199.
  EXPECT_EQ(dirty.Dirty(), QRegion(0, 0, 100, 199));
}

}  // namespace
}  // namespace px
