// Reads rectangles of the screen: what the block-copy capture copies each block from.
//
// Pixels are handed out as 32-bit words 0x00RRGGBB (blue, green, red, unused byte in
// memory), rows top first, whatever the screen's own depth; conversion to the wire formats
// is the capture's business. Owned and used by one capture object (one thread at a time).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/desktop_session.h"
#include "platform/geometry.h"

namespace px::platform {

struct TPxScreenGeometry {
  TPxRect screen;          // the primary screen, origin 0, 0
  TPxRect virtualDesktop;  // all monitors together
  int bitsPerPixel = 0;    // bits one pixel occupies in screen memory (32 on a 24-bit X screen)
};

// Screen rows [top, bottom).
struct TPxRowSpan {
  int top = 0, bottom = 0;
  bool operator==(const TPxRowSpan&) const = default;
};

// Sorts bands (any type with rows top..bottom-1) and joins those that overlap, touch or lie at
// most `gap` rows apart.
template <class Band>
void MergeRowSpans(std::vector<Band>& bands, int gap) {
  std::erase_if(bands, [](const Band& b) { return b.top >= b.bottom; });
  std::sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.top < b.top; });
  std::size_t out = 0;
  for (const Band& b : bands) {
    if (out > 0 && b.top <= bands[out - 1].bottom + gap)
      bands[out - 1].bottom = std::max(bands[out - 1].bottom, b.bottom);
    else
      bands[out++] = b;
  }
  bands.resize(out);
}

struct TPxScreenPixels {
  const std::uint8_t* data = nullptr;  // valid until the next Capture or destruction
  std::size_t stride = 0;              // bytes between rows
  int width = 0, height = 0;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  static std::unique_ptr<ScreenSource> Create(std::shared_ptr<DesktopSession> session);

  // Read on every call (the screen may have been resized); never throws.
  virtual TPxScreenGeometry Geometry() = 0;

  // Copies rect (screen coordinates, inside the virtual desktop). False when the copy
  // failed (rectangle outside the screen after a resize, connection lost); out is then
  // unchanged.
  virtual bool Capture(const TPxRect& rect, TPxScreenPixels& out) = 0;

  // The bands of screen rows drawn since the previous call, sorted and apart from each other
  // (empty when nothing was), taken before the pixels are read so a later drawing shows up
  // next time. Two places drawn far apart stay two bands, so neither the rows between them
  // nor a reader's compare of them is paid for. False when drawing cannot be watched or the
  // watch has just begun: read everything.
  virtual bool DrawnRows(std::vector<TPxRowSpan>& bands) {
    bands.clear();
    return false;
  }

  // False only when the watch is on and the desktop told of no drawing since the drawn rows
  // were last taken: a grab would find nothing, so it need not ask. Costs no round trip.
  virtual bool MayHaveDrawn() { return true; }
};

}  // namespace px::platform
