/*
 * Records which pixels each drawing call changes before handing the call on to the target surface.
 * Every call first clips and marks its area, then draws. CopyPixels is the exception: it compares
 * the source with the target's current pixels row by row and marks only the differing spans.
 * Dirty() is read after drawing to know what to repaint.
 */
#include "desktop/viewer_qt/dirty_surface.h"

#include <algorithm>
#include <cstring>

namespace px {

namespace {
// Past this many rectangles a region costs more to paint piece by piece than as
// one box.
constexpr int kMaxPieces = 64;
}  // namespace

QRegion DirtySurface::Dirty() const {
  // FPieces counts marks, not the rectangles left after QRegion merges them, so a 65th mark
  // collapses the region into its bounding box even when the pieces overlap.
  return FPieces > kMaxPieces ? QRegion(FDirty.boundingRect()) : FDirty;
}

void DirtySurface::Mark(int x1, int y1, int x2, int y2) {
  // Clipping to the surface runs first, so a rectangle lying wholly outside adds nothing and is
  // not counted.
  x1 = std::max(x1, 0), y1 = std::max(y1, 0);
  x2 = std::min(x2, Width()), y2 = std::min(y2, Height());
  if (x1 >= x2 || y1 >= y2)
    return;
  FDirty += QRect(x1, y1, x2 - x1, y2 - y1);
  ++FPieces;
}

void DirtySurface::CopyPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h) {
  // Clip the same way the target does, then find the rows (and their spans)
  // that differ.
  if (sx < 0)
    dx -= sx, w += sx, sx = 0;
  if (sy < 0)
    dy -= sy, h += sy, sy = 0;
  if (dx < 0)
    sx -= dx, w += dx, dx = 0;
  if (dy < 0)
    sy -= dy, h += dy, dy = 0;
  w = std::min({w, src.Width - sx, Width() - dx});
  h = std::min({h, src.Height - sy, Height() - dy});
  if (w <= 0 || h <= 0 || !src.Data)
    return;
  const TPxPixels dst = FTarget.View();
  // runTop -1 means no open run; runLeft and runRight are columns relative to dx, with runRight
  // exclusive.
  int runTop = -1, runLeft = 0, runRight = 0;
  auto flush = [&](int endRow) {
    if (runTop >= 0)
      Mark(dx + runLeft, dy + runTop, dx + runRight, dy + endRow);
    runTop = -1;
  };
  for (int r = 0; r < h; ++r) {
    const std::uint32_t* s = src.Data + static_cast<std::size_t>(sy + r) * src.Stride + sx;
    const std::uint32_t* d = dst.Data + static_cast<std::size_t>(dy + r) * dst.Stride + dx;
    // An identical row ends the current run, so separate changed bands stay separate rectangles.
    if (std::memcmp(s, d, static_cast<std::size_t>(w) * 4) == 0) {
      flush(r);
      continue;
    }
    // The row is known to differ, so the left scan stops before w and the right scan stops at a
    // column greater than left.
    int left = 0, right = w;
    while (s[left] == d[left])
      ++left;
    while (s[right - 1] == d[right - 1])
      --right;
    if (runTop < 0) {
      runTop = r, runLeft = left, runRight = right;
    } else {
      runLeft = std::min(runLeft, left), runRight = std::max(runRight, right);
    }
  }
  flush(h);
  // The copy must come after the comparison, which reads the target's old pixels.
  FTarget.CopyPixels(dx, dy, src, sx, sy, w, h);
}

void DirtySurface::StretchPixels(const TPxPixels& src, int dw, int dh, bool smooth) {
  // A stretch marks the whole dw by dh area without comparing pixels.
  Mark(0, 0, dw, dh);
  FTarget.StretchPixels(src, dw, dh, smooth);
}

void DirtySurface::RasterPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h, TPxRasterOp op) {
  Mark(dx, dy, dx + w, dy + h);
  FTarget.RasterPixels(dx, dy, src, sx, sy, w, h, op);
}

void DirtySurface::FillRect(int x1, int y1, int x2, int y2, std::uint32_t color) {
  Mark(x1, y1, x2, y2);
  FTarget.FillRect(x1, y1, x2, y2, color);
}

void DirtySurface::Ellipse(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) {
  Mark(x1, y1, x2, y2);
  FTarget.Ellipse(x1, y1, x2, y2, fill, pen);
}

void DirtySurface::Rectangle(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) {
  Mark(x1, y1, x2, y2);
  FTarget.Rectangle(x1, y1, x2, y2, fill, pen);
}

void DirtySurface::Line(int x1, int y1, int x2, int y2, std::uint32_t pen) {
  // Both end points are drawn, so the box is widened by one past the larger coordinates.
  Mark(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1, std::max(y1, y2) + 1);
  FTarget.Line(x1, y1, x2, y2, pen);
}

}  // namespace px
