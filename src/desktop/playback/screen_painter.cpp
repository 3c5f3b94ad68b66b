/*
 * TPxScreenPainter keeps the playback's picture as a cached 32-bit copy and reconverts only the
 * changed rows when the change history allows. It paints that copy onto a DrawingSurface, either
 * stretched to fit or at 1:1. At 1:1 it records in FDrawn what it left on that surface, so a later
 * drawing can copy only the changed rows and the area under the old cursor. Black borders follow
 * the picture, then the remote cursor and its mark, and the wanted pointer is returned in
 * TPxDrawResult.
 */
#include "desktop/playback/screen_painter.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace px {

namespace {

constexpr std::uint32_t kBlack = 0xFF000000u;
constexpr int kStripRows = 32;
// Far beyond any screen, yet leaves room to add cursor and mark sizes without overflow.
constexpr double kCoordLimit = 1 << 30;

int Clamp(long long v, int lo, int hi) {
  return static_cast<int>(std::clamp<long long>(v, lo, hi));
}

}  // namespace

int Nearest(double v) {
  if (!(v == v))
    return 0;
  // nearbyint rounds in the current mode, ties to even by default, so 2.5 becomes 2. Clamping
  // first keeps the int conversion defined for infinities.
  return static_cast<int>(std::clamp(std::nearbyint(v), -kCoordLimit, kCoordLimit));
}

int AutoScrollPosition(int position, int cursor, int viewExtent) {
  const long long c = cursor;
  // These sums are 64-bit and cannot overflow. With position 0, extent 800 and cursor 790, 742 is
  // not below 0, but 736 < 790, so the bar moves to 54.
  if (c - 48 < position)
    return Clamp(c - 48, INT_MIN, INT_MAX);
  if (static_cast<long long>(position) + (viewExtent - 64LL) < c)
    return Clamp(c - (viewExtent - 64LL), INT_MIN, INT_MAX);
  return position;
}

const TPxPixels& TPxScreenPainter::Picture(const TPxScreenPlayback& scr) {
  const TPxScreenImage& img = *scr.Image();
  // The same playback, version and size mean the cached view is still current.
  if (FRgbOwner == &scr && FRgbVersion == scr.ScreenVersion() && FRgbView.Width == img.Width &&
      FRgbView.Height == img.Height)
    return FRgbView;
  // Most updates touch a few rows: only those are converted again.
  if (FRgbOwner != &scr || FRgbView.Width != img.Width || FRgbView.Height != img.Height ||
      !scr.ChangedRowsSince(FRgbVersion, FRows)) {
    // Another playback, a new size or a version older than the kept history converts every row.
    // Otherwise ChangedRowsSince has just filled FRows.
    FRows = {{0, img.Height}};
    FRgb.resize(static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height));
  }
  for (const TPxRowBand& rows : FRows)
    ConvertRowsToRgb32(img, rows.top, rows.bottom, FRgb.data());
  FRgbView = {FRgb.data(), img.Width, img.Height, static_cast<std::size_t>(img.Width)};
  FRgbOwner = &scr;
  FRgbVersion = scr.ScreenVersion();
  return FRgbView;
}

TPxCursorBox TPxScreenPainter::CursorBox(const TPxScreenPlayback& scr) const {
  TPxCursorBox box;
  const TPxScreenImage* img = scr.Image();
  // The box takes its size from the mask when there is one, else from the image.
  const TPxBitmap* shape = scr.CursorMask() ? scr.CursorMask() : scr.CursorImage();
  if (!img || !scr.CursorVisible() || !shape)
    return box;
  if (scr.CursorX() < 0 || scr.CursorX() > img->Width || scr.CursorY() < 0 || scr.CursorY() > img->Height)
    return box;
  const long long x1 = Nearest(scr.CursorX() * FState.Scale - scr.CursorHotX());
  const long long y1 = Nearest(scr.CursorY() * FState.Scale - scr.CursorHotY());
  box.Valid = true;
  // The corners are clamped into the picture: width 100, x1 = 95 and a 32-wide shape give X1 = 95
  // and X2 = 99.
  box.X1 = Clamp(x1, 0, img->Width - 1);
  box.Y1 = Clamp(y1, 0, img->Height - 1);
  box.X2 = Clamp(x1 + shape->Width, 0, img->Width - 1);
  box.Y2 = Clamp(y1 + shape->Height, 0, img->Height - 1);
  return box;
}

TPxDrawResult TPxScreenPainter::Draw(const TPxScreenPlayback& scr,
                                     DrawingSurface& surface,
                                     int imageWidth,
                                     int imageHeight,
                                     bool fullRepaint,
                                     const TPxDrawParams& params) {
  // Flags cleared and cursor rectangles set below last only until the next Draw. The cursor a 1:1
  // drawing left behind survives in FDrawn.
  FState = FStore;
  TPxDrawResult result;
  const TPxScreenImage* img = scr.Image();
  const bool haveScreen = params.HaveScreen && img && img->Width > 0 && img->Height > 0;
  // Without a screen nothing is drawn, and a viewer control gets the dot cursor.
  if (!haveScreen) {
    if (params.HasContainer) {
      result.Pointer = TPxPointerRequest::Dot;
      FState.Scale = 1.0;
    }
    return result;
  }
  // A surface with no area has no scale; leave the state for the next drawing.
  if (imageWidth <= 0 || imageHeight <= 0)
    return result;
  if (!fullRepaint && !FState.ScreenChanged && !FState.CursorChanged)
    return result;

  const int w = img->Width, h = img->Height;
  // The scale fits the whole picture and keeps its aspect. 1920×1080 into 960×600 gives min(0.5,
  // 0.556) = 0.5, so 960×540 is drawn and the bottom 60 rows become border.
  FState.Scale = imageWidth == w && imageHeight == h
                     ? 1.0
                     : std::min(static_cast<double>(imageWidth) / w, static_cast<double>(imageHeight) / h);
  const TPxPixels& pic = Picture(scr);
  TPxCursorBox& box = result.Box;
  if (FState.Scale != 1.0) {
    FState.ScreenChanged = FState.CursorChanged = FState.CurPaint = false;
    box = CursorBox(scr);
    surface.StretchPixels(pic, Nearest(w * FState.Scale), Nearest(h * FState.Scale),
                          FState.Scale < 1.0 && params.SmoothScale);
  } else if (FState.ScreenChanged || fullRepaint) {
    // The surface still shows our last drawing: only the rows changed since then, and the
    // cursor drawn there, need copying.
    const bool partial = !fullRepaint && FDrawn.Surface == &surface && FDrawn.Width == imageWidth &&
                         FDrawn.Height == imageHeight && scr.ChangedRowsSince(FDrawn.Version, FRows);
    FState.ScreenChanged = FState.CursorChanged = FState.CurPaint = false;
    box = CursorBox(scr);
    // A partial copy needs the same surface object and size as the last 1:1 drawing, and a history
    // that still covers its version. The old cursor's rectangle is then copied back from the
    // picture.
    if (partial) {
      for (const TPxRowBand& rows : FRows)
        surface.CopyPixels(0, rows.top, pic, 0, rows.top, w, rows.bottom - rows.top);
      if (FDrawn.CurPaint)
        surface.CopyPixels(FDrawn.CurPaintX, FDrawn.CurPaintY, pic, FDrawn.CurPaintX, FDrawn.CurPaintY,
                           FDrawn.CurPaintW, FDrawn.CurPaintH);
    } else if (box.Valid) {
      // Around the cursor first, its box last.
      if (box.Y1 > 0)
        surface.CopyPixels(0, 0, pic, 0, 0, w, box.Y1);
      // The copy goes in order: rows above and below the box, then the parts left and right of it,
      // then the box itself, with corners inclusive.
      if (box.Y2 + 1 < h)
        surface.CopyPixels(0, box.Y2 + 1, pic, 0, box.Y2 + 1, w, h - box.Y2 - 1);
      const int rows = box.Y2 - box.Y1 + 1;
      if (box.X1 > 0)
        surface.CopyPixels(0, box.Y1, pic, 0, box.Y1, box.X1, rows);
      if (box.X2 + 1 < w)
        surface.CopyPixels(box.X2 + 1, box.Y1, pic, box.X2 + 1, box.Y1, w - box.X2 - 1, rows);
      surface.CopyPixels(box.X1, box.Y1, pic, box.X1, box.Y1, box.X2 - box.X1 + 1, rows);
    } else {
      // With no cursor box, the whole picture is copied in 32-row strips.
      for (int y = 0; y < h; y += kStripRows)
        surface.CopyPixels(0, y, pic, 0, y, w, std::min(kStripRows, h - y));
    }
    FDrawn.Version = scr.ScreenVersion();
  } else {
    FState.CursorChanged = false;
    // Only the cursor changed, so the picture is copied over the stored cursor rectangle before
    // the new cursor is drawn.
    if (FState.CurPaint) {
      surface.CopyPixels(FState.CurPaintX, FState.CurPaintY, pic, FState.CurPaintX, FState.CurPaintY, FState.CurPaintW,
                         FState.CurPaintH);
      FState.CurPaint = false;
    }
    box = CursorBox(scr);
  }

  const int drawnW = Nearest(w * FState.Scale), drawnH = Nearest(h * FState.Scale);
  // The right border covers the full height, and the bottom border the full width.
  if (drawnW < imageWidth)
    surface.FillRect(drawnW, 0, imageWidth, imageHeight, kBlack);
  if (drawnH < imageHeight)
    surface.FillRect(0, drawnH, imageWidth, imageHeight, kBlack);

  auto standardOr = [&](TPxPointerRequest otherwise) {
    // While the mouse is in the control, a standard remote cursor is shown as a local pointer
    // whose number is CursorShape negated back.
    if (params.MouseInControl && scr.CursorStd()) {
      result.Pointer = TPxPointerRequest::Standard;
      result.StandardCursor = -scr.CursorShape();
    } else {
      result.Pointer = otherwise;
    }
  };
  if (!scr.CursorVisible()) {
    if (params.HasContainer)
      result.Pointer = TPxPointerRequest::Dot;
  } else if (!params.HasContainer) {
    // An off-screen drawing paints the remote cursor and asks for no pointer.
    if (box.Valid)
      DrawCursor(scr, surface, params);
  } else if (scr.CursorUser() != params.OwnName) {
    // Another user's cursor is painted, this viewer's pointer becomes the dot, and the result
    // flags it for the link.
    if (box.Valid)
      DrawCursor(scr, surface, params);
    result.Pointer = TPxPointerRequest::Dot;
    result.OtherUserCursor = true;
  } else if (params.MouseInControl && (scr.CursorStd() || !params.ExactCursor)) {
    // For this viewer's own cursor under the mouse, the local pointer stands in for it and nothing
    // is painted.
    standardOr(TPxPointerRequest::Arrow);
  } else {
    if (box.Valid)
      DrawCursor(scr, surface, params);
    standardOr(TPxPointerRequest::Dot);
  }
  result.RefreshPointerPosition = result.Pointer != TPxPointerRequest::Keep;
  // A scaled drawing clears FDrawn. The next 1:1 drawing then finds no matching surface and copies
  // everything.
  if (FState.Scale == 1.0) {
    FDrawn.Surface = &surface;
    FDrawn.Width = imageWidth;
    FDrawn.Height = imageHeight;
    FDrawn.CurPaint = FState.CurPaint;
    FDrawn.CurPaintX = FState.CurPaintX, FDrawn.CurPaintY = FState.CurPaintY;
    FDrawn.CurPaintW = FState.CurPaintW, FDrawn.CurPaintH = FState.CurPaintH;
  } else {
    FDrawn = {};
  }
  return result;
}

void TPxScreenPainter::DrawCursor(const TPxScreenPlayback& scr, DrawingSurface& surface, const TPxDrawParams& params) {
  const TPxBitmap* image = scr.CursorImage();
  const TPxBitmap* mask = scr.CursorMask();
  TPxPaintState& s = FState;
  s.CurPaint = true;
  // The rectangle starts at the scaled position minus the hot spot and spans the larger of the
  // image and the mask.
  s.CurPaintX = Nearest(scr.CursorX() * s.Scale - scr.CursorHotX());
  s.CurPaintY = Nearest(scr.CursorY() * s.Scale - scr.CursorHotY());
  s.CurPaintW = image ? image->Width : 0;
  s.CurPaintH = image ? image->Height : 0;
  if (mask)
    s.CurPaintW = std::max(s.CurPaintW, mask->Width), s.CurPaintH = std::max(s.CurPaintH, mask->Height);

  if (mask) {
    const TPxPixels m{mask->Pixels.data(), mask->Width, mask->Height, static_cast<std::size_t>(mask->Width)};
    // A mask as high as the image is a plain AND mask.
    if (image && image->Height == mask->Height) {
      surface.RasterPixels(s.CurPaintX, s.CurPaintY, m, 0, 0, m.Width, m.Height, TPxRasterOp::And);
    } else if (mask->Height > 1) {
      // Otherwise the mask holds an AND half above an XOR half, both applied at the same place.
      // Height 64 ANDs rows 0..31 and XORs rows 32..63; with an odd height the last row is unused.
      const int half = mask->Height / 2;
      surface.RasterPixels(s.CurPaintX, s.CurPaintY, m, 0, 0, m.Width, half, TPxRasterOp::And);
      surface.RasterPixels(s.CurPaintX, s.CurPaintY, m, 0, half, m.Width, half, TPxRasterOp::Xor);
    }
  }
  if (image) {
    const TPxPixels i{image->Pixels.data(), image->Width, image->Height, static_cast<std::size_t>(image->Width)};
    surface.RasterPixels(s.CurPaintX, s.CurPaintY, i, 0, 0, i.Width, i.Height, TPxRasterOp::Or);
  }

  const TPxRemoteCursorMark* mark = params.Mark;
  if (mark && mark->Style() != rcm_None && scr.CursorUser() != params.OwnName) {
    const int size = mark->Size();
    // The remembered rectangle grows by size on every side, so the next erase reaches that much
    // further. Size 3 turns 10,10 32×32 into 7,7 38×38.
    s.CurPaintX -= size, s.CurPaintY -= size, s.CurPaintW += 2 * size, s.CurPaintH += 2 * size;
    const std::uint32_t fill = ColorRefToRgb32(mark->Color1()), pen = ColorRefToRgb32(mark->Color2());
    // The mark centres on the scaled cursor position, not on the corner adjusted for the hot spot.
    const int cx = Nearest(scr.CursorX() * s.Scale), cy = Nearest(scr.CursorY() * s.Scale);
    switch (mark->Style()) {
      case rcm_Circle:
        surface.Ellipse(cx - size, cy - size, cx + size, cy + size, fill, pen);
        break;
      case rcm_Square:
        surface.Rectangle(cx - size, cy - size, cx + size, cy + size, fill, pen);
        break;
      case rcm_Cross:
        surface.Line(cx - size, cy, cx + size, cy, pen);
        surface.Line(cx, cy - size, cx, cy + size, pen);
        // Each line leaves out its far end. A 2×2 square with no interior marks the centre in the
        // pen colour.
        surface.Rectangle(cx - 1, cy - 1, cx + 1, cy + 1, fill, pen);
        break;
      case rcm_None:
        break;
    }
  }
}

}  // namespace px
