// Drawing surfaces over plain 32-bit memory: Rgb32Surface draws into pixels someone else owns
// (a QImage's bits, a mapped frame buffer); MemorySurface owns its pixels (off-screen
// pictures, tests, headless viewers).
#pragma once

#include <vector>

#include "desktop/playback/drawing_surface.h"

namespace px {

class Rgb32Surface : public DrawingSurface {
 public:
  // pixels must hold height rows of stride pixels and outlive the surface (or the next Attach).
  Rgb32Surface(std::uint32_t* pixels, int width, int height, std::size_t stride) { Attach(pixels, width, height, stride); }

  int Width() const override { return FWidth; }
  int Height() const override { return FHeight; }
  std::uint32_t Pixel(int x, int y) const { return FPixels[static_cast<std::size_t>(y) * FStride + static_cast<std::size_t>(x)]; }
  TPxPixels View() const { return {FPixels, FWidth, FHeight, FStride}; }

  void CopyPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h) override;
  void StretchPixels(const TPxPixels& src, int dw, int dh, bool smooth) override;
  void RasterPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h, TPxRasterOp op) override;
  void FillRect(int x1, int y1, int x2, int y2, std::uint32_t color) override;
  void Ellipse(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) override;
  void Rectangle(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) override;
  void Line(int x1, int y1, int x2, int y2, std::uint32_t pen) override;

 protected:
  Rgb32Surface() = default;
  void Attach(std::uint32_t* pixels, int width, int height, std::size_t stride) {
    FPixels = pixels;
    FWidth = width;
    FHeight = height;
    FStride = stride;
  }

 private:
  std::uint32_t* Row(int y) { return FPixels + static_cast<std::size_t>(y) * FStride; }
  void Put(int x, int y, std::uint32_t c) {
    if (x >= 0 && y >= 0 && x < FWidth && y < FHeight) Row(y)[x] = c;
  }
  template <class Op>
  void Blit(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h, Op op);

  std::uint32_t* FPixels = nullptr;
  int FWidth = 0;
  int FHeight = 0;
  std::size_t FStride = 0;
};

class MemorySurface : public Rgb32Surface {
 public:
  MemorySurface() = default;
  MemorySurface(int width, int height) { Resize(width, height); }
  MemorySurface(const MemorySurface&) = delete;
  MemorySurface& operator=(const MemorySurface&) = delete;

  // New size; the content is kept when the size does not change, else the surface is black.
  void Resize(int width, int height);
  const std::vector<std::uint32_t>& Pixels() const { return FStore; }

 private:
  std::vector<std::uint32_t> FStore;
};

}  // namespace px
