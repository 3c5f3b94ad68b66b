// The Qt surface draws what the in-memory surface draws.
#include "desktop/viewer_qt/qimage_surface.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/playback/screen_painter.h"
#include "playback_test_util.h"

namespace px::test {
namespace {

// One playback state (a 200×120 picture plus a visible cursor) is drawn by two separate painters.
// One draws into memory, the other into a QImage.
TEST(QImageSurface, MatchesTheMemorySurface) {
  TPxScreenPlayback scr;
  ASSERT_TRUE(scr.PaintScreen(FullUpdate(Pattern(200, 120))));
  TPxRecord cursor;
  cursor.setAsBoolean(u"V", true);
  cursor.setAsInteger(u"X", 50);
  cursor.setAsInteger(u"Y", 40);
  cursor.setAsInteger(u"C", 4);
  ASSERT_TRUE(scr.PaintCursor(cursor.toCode()));

  for (bool smooth : {false, true})
    for (auto [w, h] : {std::pair(200, 120), std::pair(120, 100), std::pair(333, 150)}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << (smooth ? " smooth" : ""));
      TPxDrawParams params{.HaveScreen = true, .SmoothScale = smooth};
      TPxScreenPainter p1, p2;
      MemorySurface mem(w, h);
      // Created as RGB888 on purpose. The surface converts it, and the assert below checks the
      // result is RGB32.
      QImage image(w, h, QImage::Format_RGB888);  // converted by the surface
      QImageSurface qs(image);
      ASSERT_EQ(image.format(), QImage::Format_RGB32);
      p1.Draw(scr, mem, w, h, true, params);
      p2.Draw(scr, qs, w, h, true, params);
      int worst = 0;
      double total = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const std::uint32_t a = mem.Pixel(x, y), b = image.pixel(x, y);
          // Only blue, green and red are compared. Alpha differences are ignored.
          for (int shift : {0, 8, 16}) {
            const int d = std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
            worst = std::max(worst, d);
            total += d;
          }
        }
      // Only the smoothed 120-wide shrink may differ, and only by at most 3 per channel on
      // average. Every other case must match exactly.
      if (smooth && w == 120) {
        // Qt's filter weighs the source differently from the box filter: close on average.
        EXPECT_LE(total / (3.0 * w * h), 3.0);
      } else {
        EXPECT_EQ(worst, 0);
      }
    }
}

}  // namespace
}  // namespace px::test
