// TPxScreenPainter: the drawing half of the viewer link. Keeps the paint state (the cursor
// rectangle last drawn, the change flags, the scale) and its stored copy, and paints the
// picture, the borders and the remote cursor of a TPxScreenPlayback onto a DrawingSurface.
//
// Ownership and threads: the viewer link owns one painter beside its playback and calls it
// under the same lock. The link stores the paint state after each arrival of updates; every
// Draw starts from that stored copy and never writes it, so drawings into several surfaces
// after one arrival each see the same changes.
//
// What the painter does not do is owned by the link: the control-release checks, setting the
// viewer's pointer (Draw says which one), deactivation and auto-scrolling (helpers below).
#pragma once

#include <cstdint>
#include <vector>

#include "desktop/playback/drawing_surface.h"
#include "desktop/playback/remote_cursor_mark.h"
#include "desktop/playback/screen_playback.h"

namespace px {

struct TPxPaintState {
  bool CurPaint = false;  // a cursor was drawn and its rectangle is remembered
  int CurPaintX = 0, CurPaintY = 0, CurPaintW = 0, CurPaintH = 0;
  bool ScreenChanged = false, CursorChanged = false;
  double Scale = 1.0;  // surface pixels per remote pixel
  bool operator==(const TPxPaintState&) const = default;
};

// The remote cursor's box in picture pixels, corners included; only meaningful when Valid.
struct TPxCursorBox {
  bool Valid = false;
  int X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
};

// The viewer's own pointer shape that a drawing asks for.
enum class TPxPointerRequest {
  Keep,      // leave it
  Dot,       // the dot cursor
  Standard,  // the local pointer of TPxDrawResult::StandardCursor
  Arrow,     // the default arrow
};

struct TPxDrawParams {
  bool HaveScreen = false;      // an update was applied since the session opened
  bool HasContainer = false;    // drawing into a viewer control (not an off-screen bitmap)
  bool MouseInControl = false;  // the link's ControlMouse
  bool SmoothScale = false;
  bool ExactCursor = false;
  PxText OwnName{};  // the gateway login name of this viewer
  const TPxRemoteCursorMark* Mark = nullptr;
};

struct TPxDrawResult {
  TPxPointerRequest Pointer = TPxPointerRequest::Keep;
  int StandardCursor = 0;
  // Set the pointer position to itself after a new shape, so the shape shows at once.
  bool RefreshPointerPosition = false;
  // Someone else moves the remote cursor: when the viewer's pointer was not the dot cursor,
  // the link deactivates in automatic control unless a mouse button is held.
  bool OtherUserCursor = false;
  TPxCursorBox Box;
};

// Rounds to the nearest integer, ties to even; clamped to ±2^30 (hostile hot spots and
// positions must not overflow the cursor rectangle's arithmetic).
int Nearest(double v);

// Remote coordinate of a surface coordinate at the given scale.
inline int MapToRemote(int local, double scale) {
  return scale > 0 ? Nearest(local / scale) : local;
}

// Auto-scroll position of one scroll bar so the remote cursor stays inside the view of
// viewExtent pixels: CursorX − 48 when that is smaller than position, else CursorX −
// (viewExtent − 64) when position + (viewExtent − 64) < CursorX, else position unchanged.
int AutoScrollPosition(int position, int cursor, int viewExtent);

class TPxScreenPainter {
 public:
  const TPxPaintState& State() const { return FState; }
  // The link marks arrivals here before storing.
  void setScreenChanged() { FState.ScreenChanged = true; }
  void setCursorChanged() { FState.CursorChanged = true; }
  void StorePaintState() { FStore = FState; }
  const TPxPaintState& StoredState() const { return FStore; }

  // The painting path of DrawScreen onto a surface of imageWidth × imageHeight: restores the
  // paint state from the stored copy, then (with a screen and something to draw) scales,
  // copies the picture, fills the borders black and draws the remote cursor.
  TPxDrawResult Draw(const TPxScreenPlayback& scr,
                     DrawingSurface& surface,
                     int imageWidth,
                     int imageHeight,
                     bool fullRepaint,
                     const TPxDrawParams& params);

  // The cursor box at the current scale.
  TPxCursorBox CursorBox(const TPxScreenPlayback& scr) const;

 private:
  const TPxPixels& Picture(const TPxScreenPlayback& scr);
  void DrawCursor(const TPxScreenPlayback& scr, DrawingSurface& surface, const TPxDrawParams& params);

  TPxPaintState FState, FStore;
  // What the last drawing at 1:1 left on its surface, so the next one copies only what changed.
  struct Drawn {
    const DrawingSurface* Surface = nullptr;
    int Width = 0, Height = 0;
    std::uint64_t Version = 0;
    bool CurPaint = false;
    int CurPaintX = 0, CurPaintY = 0, CurPaintW = 0, CurPaintH = 0;
  } FDrawn;
  std::vector<std::uint32_t> FRgb;  // the picture as surface pixels
  std::vector<TPxRowBand> FRows;    // scratch: the rows changed since a drawing
  TPxPixels FRgbView;
  const TPxScreenPlayback* FRgbOwner = nullptr;
  std::uint64_t FRgbVersion = 0;
};

}  // namespace px
