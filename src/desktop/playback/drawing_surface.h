// What the viewer draws the remote screen onto: a 32-bit surface (a window's back buffer, an
// off-screen bitmap, a saved picture). The screen painter is written against this interface
// only; MemorySurface (memory_surface.h) is the plain in-memory form and the Qt viewer wraps a
// QImage.
//
// Pixels are 0xFFRRGGBB. Every operation clips to the surface and to its source, so callers
// may pass rectangles partly or wholly outside either. Rectangles are [x1, x2) × [y1, y2).
// Called on the thread that owns the surface; implementations need not be thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace px {

// A read-only view of 32-bit pixels, top row first, Stride pixels from one row to the next.
struct TPxPixels {
  const std::uint32_t* Data = nullptr;
  int Width = 0;
  int Height = 0;
  std::size_t Stride = 0;
};

// How a cursor bitmap combines with what the surface holds (the colour part only; the top
// byte stays 0xFF).
enum class TPxRasterOp { And, Xor, Or };

class DrawingSurface {
 public:
  virtual ~DrawingSurface() = default;

  virtual int Width() const = 0;
  virtual int Height() const = 0;

  // Copies the part (sx, sy, w, h) of src to (dx, dy).
  virtual void CopyPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h) = 0;
  // Stretches the whole of src onto (0, 0)-(dw, dh). Smooth averages the source pixels each
  // target pixel covers (for shrinking); otherwise each target pixel takes its nearest source.
  virtual void StretchPixels(const TPxPixels& src, int dw, int dh, bool smooth) = 0;
  // Combines the part (sx, sy, w, h) of src with the surface at (dx, dy).
  virtual void RasterPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h, TPxRasterOp op) = 0;

  virtual void FillRect(int x1, int y1, int x2, int y2, std::uint32_t color) = 0;
  // Filled shapes inside [x1, x2) × [y1, y2) with a one-pixel outline; the line leaves out its
  // end point.
  virtual void Ellipse(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) = 0;
  virtual void Rectangle(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) = 0;
  virtual void Line(int x1, int y1, int x2, int y2, std::uint32_t pen) = 0;
};

}  // namespace px
