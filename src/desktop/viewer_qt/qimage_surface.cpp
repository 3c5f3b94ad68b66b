/*
 * Lets viewer code draw straight into a QImage's pixel memory through the Rgb32Surface interface,
 * replacing only smooth stretching with Qt's scaler.
 */
#include "desktop/viewer_qt/qimage_surface.h"

namespace px {

QImageSurface::QImageSurface(QImage& image) {
  // The conversion guarantees each pixel is one 32-bit word, and the stride in words is
  // bytesPerLine divided by 4.
  if (image.format() != QImage::Format_RGB32) image.convertTo(QImage::Format_RGB32);
  Attach(reinterpret_cast<std::uint32_t*>(image.bits()), image.width(), image.height(),
         static_cast<std::size_t>(image.bytesPerLine()) / 4);
}

void QImageSurface::StretchPixels(const TPxPixels& src, int dw, int dh, bool smooth) {
  // Unsmoothed or empty stretches keep the base implementation.
  if (!smooth || !src.Data || src.Width <= 0 || src.Height <= 0 || dw <= 0 || dh <= 0)
    return Rgb32Surface::StretchPixels(src, dw, dh, smooth);
  // This QImage wraps src's memory without copying, so src must stay valid for this call.
  const QImage source(reinterpret_cast<const uchar*>(src.Data), src.Width, src.Height,
                      static_cast<qsizetype>(src.Stride * 4), QImage::Format_RGB32);
  // scaled() averages the source when shrinking, where a painter's smooth transform only
  // interpolates between neighbours.
  const QImage scaled = source.scaled(dw, dh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
  // The scaled result is written at the origin as a plain copy.
  CopyPixels(0, 0, {reinterpret_cast<const std::uint32_t*>(scaled.constBits()), scaled.width(), scaled.height(),
                    static_cast<std::size_t>(scaled.bytesPerLine()) / 4},
             0, 0, scaled.width(), scaled.height());
}

}  // namespace px
