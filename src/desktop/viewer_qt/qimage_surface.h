// QImageSurface: a drawing surface over a QImage, for the viewer control's back buffer and
// for pictures written with Qt. The image is turned into QImage::Format_RGB32 when it has
// another format, then drawn into in place; it must outlive the surface and keep its size
// and format while the surface is used. Smooth stretching uses Qt's own filter.
#pragma once

#include <QImage>

#include "desktop/playback/memory_surface.h"

namespace px {

class QImageSurface : public Rgb32Surface {
 public:
  explicit QImageSurface(QImage& image);
  QImageSurface(const QImageSurface&) = delete;
  QImageSurface& operator=(const QImageSurface&) = delete;

  void StretchPixels(const TPxPixels& src, int dw, int dh, bool smooth) override;
};

}  // namespace px
