/*
 * Rgb32Surface draws into a borrowed 32-bit buffer with FStride pixels per row, and MemorySurface
 * keeps that buffer in its own vector. CopyPixels and the three raster operations share one
 * clipping loop, Blit, and differ only in how a source pixel combines with the destination pixel.
 * StretchPixels maps each target pixel to a span of source pixels, and Rectangle is built from two
 * FillRect calls. Every pixel written goes through Opaque.
 */
#include "desktop/playback/memory_surface.h"

#include <algorithm>
#include <cstdlib>

namespace px {

namespace {

using i64 = long long;

// Raster operations also combine the top bytes: Xor of two opaque pixels gives 0x00 there, and
// this puts 0xFF back.
std::uint32_t Opaque(std::uint32_t c) { return 0xFF000000u | c; }

}  // namespace

template <class Op>
void Rgb32Surface::Blit(int dx0, int dy0, const TPxPixels& src, int sx0, int sy0, int w, int h, Op op) {
  if (!src.Data || w <= 0 || h <= 0) return;
  // The limits are 64-bit so that sx0 + w cannot overflow; ex and ey are exclusive ends in source
  // coordinates.
  i64 sx = sx0, sy = sy0, ex = i64{sx0} + w, ey = i64{sy0} + h, dx = dx0, dy = dy0;
  // A source origin outside src shifts the destination by the same amount: sx0 = −3 with dx0 = 10
  // starts at source column 0 and destination column 13.
  if (sx < 0) dx -= sx, sx = 0;
  if (sy < 0) dy -= sy, sy = 0;
  ex = std::min<i64>(ex, src.Width);
  ey = std::min<i64>(ey, src.Height);
  // A destination origin off the surface skips as many source pixels. The next two lines then cut
  // the span to what fits, and an origin at or past FWidth leaves nothing to copy.
  if (dx < 0) sx -= dx, dx = 0;
  if (dy < 0) sy -= dy, dy = 0;
  ex = std::min<i64>(ex, sx + (FWidth - dx));
  ey = std::min<i64>(ey, sy + (FHeight - dy));
  if (sx >= ex || sy >= ey) return;
  for (i64 y = sy; y < ey; ++y) {
    const std::uint32_t* s = src.Data + static_cast<std::size_t>(y) * src.Stride + sx;
    std::uint32_t* d = Row(static_cast<int>(dy + (y - sy))) + dx;
    for (i64 x = 0; x < ex - sx; ++x) d[x] = op(d[x], s[x]);
  }
}

void Rgb32Surface::CopyPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h) {
  Blit(dx, dy, src, sx, sy, w, h, [](std::uint32_t, std::uint32_t s) { return Opaque(s); });
}

void Rgb32Surface::RasterPixels(int dx, int dy, const TPxPixels& src, int sx, int sy, int w, int h, TPxRasterOp op) {
  switch (op) {
    case TPxRasterOp::And: return Blit(dx, dy, src, sx, sy, w, h, [](std::uint32_t d, std::uint32_t s) { return Opaque(d & s); });
    case TPxRasterOp::Xor: return Blit(dx, dy, src, sx, sy, w, h, [](std::uint32_t d, std::uint32_t s) { return Opaque(d ^ s); });
    case TPxRasterOp::Or: return Blit(dx, dy, src, sx, sy, w, h, [](std::uint32_t d, std::uint32_t s) { return Opaque(d | s); });
  }
}

void Rgb32Surface::StretchPixels(const TPxPixels& src, int dw, int dh, bool smooth) {
  // cw and ch only clip to the surface; the spans are still computed against dw and dh, so the
  // scale does not change.
  if (!src.Data || src.Width <= 0 || src.Height <= 0 || dw <= 0 || dh <= 0) return;
  const i64 sw = src.Width, sh = src.Height;
  const int cw = std::min(dw, FWidth), ch = std::min(dh, FHeight);
  // Source span [first, last) of each target column and row.
  auto span = [&](i64 t, i64 target, i64 source, i64& first, i64& last) {
    if (smooth) {
      // The span runs from floor(t·source/target) to ceil((t+1)·source/target) and holds at least
      // one pixel. Shrinking 10 to 4, target 0 averages source 0..2 and target 1 averages source
      // 2..4.
      first = t * source / target;
      last = std::max(first + 1, ((t + 1) * source + target - 1) / target);
    } else {
      // This takes the source pixel under the target pixel's centre: 10 to 4 picks 1, 3, 6 and 8,
      // and the index always stays below source.
      first = (2 * t + 1) * source / (2 * target);
      last = first + 1;
    }
  };
  std::vector<i64> xFirst(static_cast<std::size_t>(std::max(cw, 0))), xLast(xFirst.size());
  for (int x = 0; x < cw; ++x) span(x, dw, sw, xFirst[static_cast<std::size_t>(x)], xLast[static_cast<std::size_t>(x)]);
  for (int y = 0; y < ch; ++y) {
    i64 yFirst = 0, yLast = 0;
    span(y, dh, sh, yFirst, yLast);
    std::uint32_t* d = Row(y);
    for (int x = 0; x < cw; ++x) {
      const i64 x0 = xFirst[static_cast<std::size_t>(x)], x1 = xLast[static_cast<std::size_t>(x)];
      if (!smooth) {
        d[x] = Opaque(src.Data[static_cast<std::size_t>(yFirst) * src.Stride + static_cast<std::size_t>(x0)]);
        continue;
      }
      std::uint64_t r = 0, g = 0, b = 0, n = 0;
      for (i64 yy = yFirst; yy < yLast; ++yy) {
        const std::uint32_t* s = src.Data + static_cast<std::size_t>(yy) * src.Stride;
        for (i64 xx = x0; xx < x1; ++xx) {
          r += (s[xx] >> 16) & 0xFF;
          g += (s[xx] >> 8) & 0xFF;
          b += s[xx] & 0xFF;
          ++n;
        }
      }
      // This is the rounded mean of each channel. n is at least 1 because every span holds a
      // pixel; a sum of 5 over n = 2 gives 3.
      d[x] = Opaque(static_cast<std::uint32_t>((r + n / 2) / n) << 16 | static_cast<std::uint32_t>((g + n / 2) / n) << 8 |
                    static_cast<std::uint32_t>((b + n / 2) / n));
    }
  }
}

void Rgb32Surface::FillRect(int x1, int y1, int x2, int y2, std::uint32_t color) {
  x1 = std::max(x1, 0), y1 = std::max(y1, 0), x2 = std::min(x2, FWidth), y2 = std::min(y2, FHeight);
  // The max stops a backward range when clamping leaves x1 past x2.
  for (int y = y1; y < y2; ++y) std::fill(Row(y) + x1, Row(y) + std::max(x1, x2), Opaque(color));
}

void Rgb32Surface::Rectangle(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) {
  if (x2 <= x1 || y2 <= y1) return;
  FillRect(x1, y1, x2, y2, pen);
  // The pen fills the whole box and the fill covers its interior. A box 1 or 2 pixels wide has no
  // interior, so it stays all pen.
  FillRect(x1 + 1, y1 + 1, x2 - 1, y2 - 1, fill);
}

void Rgb32Surface::Ellipse(int x1, int y1, int x2, int y2, std::uint32_t fill, std::uint32_t pen) {
  if (x2 <= x1 || y2 <= y1) return;
  const double cx = (x1 + x2) / 2.0, cy = (y1 + y2) / 2.0, rx = (x2 - x1) / 2.0, ry = (y2 - y1) / 2.0;
  auto inside = [&](int x, int y) {
    if (x < x1 || y < y1 || x >= x2 || y >= y2) return false;
    const double u = (x + 0.5 - cx) / rx, v = (y + 0.5 - cy) / ry;
    return u * u + v * v <= 1.0;
  };
  for (int y = std::max(y1, 0); y < std::min(y2, FHeight); ++y)
    for (int x = std::max(x1, 0); x < std::min(x2, FWidth); ++x) {
      if (!inside(x, y)) continue;
      // Inside pixels with a 4-neighbour outside form a one-pixel outline. A neighbour beyond the
      // box counts as outside.
      const bool edge = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
      Row(y)[x] = Opaque(edge ? pen : fill);
    }
}

void Rgb32Surface::Line(int x1, int y1, int x2, int y2, std::uint32_t pen) {
  // This is Bresenham's method with dy kept negative. The loop stops on reaching (x2, y2) without
  // drawing it, so a zero-length line draws nothing.
  const i64 dx = std::llabs(i64{x2} - x1), dy = -std::llabs(i64{y2} - y1);
  const int stepX = x1 < x2 ? 1 : -1, stepY = y1 < y2 ? 1 : -1;
  i64 err = dx + dy;
  i64 x = x1, y = y1;
  while (x != x2 || y != y2) {
    if (x >= 0 && y >= 0 && x < FWidth && y < FHeight) Put(static_cast<int>(x), static_cast<int>(y), Opaque(pen));
    const i64 e2 = 2 * err;
    if (e2 >= dy) err += dy, x += stepX;
    if (e2 <= dx) err += dx, y += stepY;
  }
}

void MemorySurface::Resize(int width, int height) {
  width = std::max(width, 0), height = std::max(height, 0);
  // Attach follows assign because reallocation moves the buffer; the stride equals the width.
  if (width == Width() && height == Height() && !FStore.empty()) return;
  FStore.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0xFF000000u);
  Attach(FStore.data(), width, height, static_cast<std::size_t>(width));
}

}  // namespace px
