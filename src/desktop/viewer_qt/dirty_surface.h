// DirtySurface: a drawing surface over a QImageSurface that records which
// pixels a drawing actually changed, so the viewer repaints only those. Copies
// compare each row with what the surface holds and record the changed span;
// other operations record their clipped rectangle. The region is in surface
// pixels.
#pragma once

#include <QRegion>

#include "desktop/viewer_qt/qimage_surface.h"

namespace px {

class DirtySurface : public DrawingSurface {
 public:
  explicit DirtySurface(Rgb32Surface& target) : FTarget(target) {}

  // What changed since construction. Many small pieces collapse into their
  // bounding box.
  QRegion Dirty() const;

  int Width() const override { return FTarget.Width(); }
  int Height() const override { return FTarget.Height(); }
  void CopyPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h) override;
  void StretchPixels(const TPxPixels& src, int dw, int dh, bool smooth) override;
  void RasterPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h, TPxRasterOp op) override;
  void FillRect(int x1, int y1, int x2, int y2, std::uint32_t color) override;
  void Ellipse(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) override;
  void Rectangle(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) override;
  void Line(int x1, int y1, int x2, int y2, std::uint32_t pen) override;

 private:
  void Mark(int x1, int y1, int x2, int y2);  // [x1, x2) × [y1, y2), clipped

  Rgb32Surface& FTarget;
  QRegion FDirty;
  int FPieces = 0;
};

}  // namespace px
