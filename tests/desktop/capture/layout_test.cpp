// Block layout rules of the block copy and the scan phases of mirror mode.
#include <gtest/gtest.h>

#include "desktop/capture/grid_upd_region.h"
#include "desktop/capture/pixel_convert.h"
#include "desktop/capture/screen_encoder.h"
#include "desktop/codec/pixel_format.h"

namespace px {
namespace {

using platform::TPxRect;

// The cases give code 0 up to 4 bits, 1 for 8, 2 for 15 to 24 and 4 for 32. The limit caps the
// result: a limit of 3 still gives 2.
TEST(BlockLayout, BytesCodeFromDepthAndLimit) {
  struct Case { int bits, limit, code; } cases[] = {
      {1, 4, 0}, {4, 4, 0}, {8, 4, 1}, {15, 4, 2}, {16, 4, 2}, {24, 4, 2}, {32, 4, 4},
      {32, 2, 2}, {32, 1, 1}, {32, 0, 0}, {32, 3, 2}, {8, 0, 0}, {16, 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesCodeForDepth(c.bits, c.limit), c.code) << c.bits << " bits, limit " << c.limit;
}

TEST(BlockLayout, BlockHeightsAndCount) {
  const TPxRect screen{0, 0, 1920, 1080};
  // 1080 rows in 7 blocks: seven of 154 rows and an eighth of 2.
  TPxBlockLayout l = ComputeBlockLayout(screen, 32, true, {}, 4, 7, 0);
  EXPECT_EQ(l.BlockHeight, 154);
  EXPECT_EQ(l.BlockCount, 8);
  EXPECT_EQ(l.LastBlockHeight, 2);
  EXPECT_EQ(l.BPPWidth, 1920u * 4);
  EXPECT_EQ(l.AllBlockSize, 1920u * 4 * 1080);

  // 1080 divides evenly into 4 blocks, so the last block has the full 270 rows.
  l = ComputeBlockLayout(screen, 32, true, {}, 4, 4, 0);
  EXPECT_EQ(l.BlockCount, 4);
  EXPECT_EQ(l.LastBlockHeight, 270);

  // No block count: the budget decides, at least 2 rows.
  l = ComputeBlockLayout(screen, 32, true, {}, 4, 1, 7680 * 10);
  EXPECT_EQ(l.BlockHeight, 10);
  l = ComputeBlockLayout(screen, 32, true, {}, 4, 1, 100);
  EXPECT_EQ(l.BlockHeight, 2);
  // Neither: one block of the whole height; a count beyond the height gives 2-row blocks.
  EXPECT_EQ(ComputeBlockLayout(screen, 32, true, {}, 4, 1, 0).BlockCount, 1);
  // 2000 blocks exceed the 1080 rows, so the height falls to the 2-row minimum.
  EXPECT_EQ(ComputeBlockLayout(screen, 32, true, {}, 4, 2000, 0).BlockHeight, 2);

  // Code 0 rows hold two pixels per byte.
  EXPECT_EQ(ComputeBlockLayout(screen, 32, true, {}, 0, 1, 0).BPPWidth, 960u);
}

TEST(BlockLayout, FixedRegionRoundingAndClamping) {
  // A width of 10 becomes 12 in both cases. At left 1 the region cannot move 2 to the left, so it
  // grows to the right instead; a width of 12 is kept as is.
  EXPECT_EQ(RoundFixedRegion({1, 0, 10, 5}), (TPxRect{1, 0, 12, 5})) << "grows on the right near the edge";
  EXPECT_EQ(RoundFixedRegion({5, 0, 10, 5}), (TPxRect{3, 0, 12, 5})) << "grows on the left";
  EXPECT_EQ(RoundFixedRegion({5, 0, 12, 5}), (TPxRect{5, 0, 12, 5}));

  const TPxRect screen{0, 0, 640, 480};
  // A negative origin moves to 0 and keeps the requested size. A rectangle that runs past the edge
  // is trimmed to 640 − 600 = 40 by 480 − 400 = 80.
  EXPECT_EQ(ClampCaptureRect(screen, false, {-8, -4, 100, 100}), (TPxRect{0, 0, 100, 100}));
  EXPECT_EQ(ClampCaptureRect(screen, false, {600, 400, 100, 100}), (TPxRect{600, 400, 40, 80}));
  EXPECT_TRUE(ClampCaptureRect(screen, false, {700, 0, 100, 100}).empty());
  // With the flag set, the whole screen is returned whatever rectangle is asked for.
  EXPECT_EQ(ClampCaptureRect(screen, true, {1, 2, 3, 4}), screen);
}

TEST(ScanPhases, OrderPerStep) {
  // Starts at phase 0, calls NextScanPhase step − 1 times, then checks that one more call returns
  // to 0. Each expected list is a permutation of 0..step−1.
  auto order = [](int step) {
    std::vector<int> v{0};
    for (int i = 1; i < step; ++i) v.push_back(NextScanPhase(step, v.back()));
    EXPECT_EQ(NextScanPhase(step, v.back()), 0) << "wraps to 0 after the last phase";
    return v;
  };
  EXPECT_EQ(order(1), (std::vector<int>{0}));
  EXPECT_EQ(order(4), (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(order(7), (std::vector<int>{0, 3, 5, 1, 6, 2, 4}));
  EXPECT_EQ(order(12), (std::vector<int>{0, 6, 9, 3, 11, 5, 8, 2, 7, 1, 10, 4}));
}

TEST(PaletteMapping, ExactPaletteColoursMapToThemselves) {
  // Maps each palette colour to an index and back. The check compares colours, not indices, so
  // duplicate palette colours still pass; the first six of the 256 entries are left out.
  for (int entries : {16, 256}) {
    const std::string pal = MakePaletteString(entries);
    for (int i = entries == 256 ? 6 : 0; i < entries; ++i) {
      const TPxRgb c = PaletteColor(pal, static_cast<unsigned>(i));
      const int got = entries == 16 ? Palette16Index(c.red, c.green, c.blue) : Palette256Index(c.red, c.green, c.blue);
      EXPECT_EQ(PaletteColor(pal, static_cast<unsigned>(got)), c) << "entry " << i << " of " << entries;
    }
  }
}

}  // namespace
}  // namespace px
