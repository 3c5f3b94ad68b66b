// The changed-rectangle source of mirror mode: reports which parts of the screen were drawn
// since the last call and keeps a frame buffer of the watched region up to date for them.
//
// Owned and used by one capture object (one thread at a time). Frame-buffer pixels are
// 32-bit words 0x00RRGGBB, rows top first, stride = 4 × region width.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/desktop_session.h"
#include "platform/geometry.h"

namespace px::platform {

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;

  // Whether changes can be watched on this desktop at all (the extension is present).
  static bool Installed(DesktopSession& session);
  static std::unique_ptr<ChangeSource> Create(std::shared_ptr<DesktopSession> session);

  // Starts watching region (screen coordinates) and allocates its frame buffer; the first
  // Refresh after it reads the whole region. False when watching is refused. Attaching
  // again replaces the region.
  virtual bool Attach(const TPxRect& region) = 0;
  virtual void Detach() = 0;
  virtual bool Attached() const = 0;

  // Rectangles (relative to the region, clipped to it) drawn since the previous call; then
  // the frame buffer rows they touch are read again. Rows changed after the rectangles were
  // taken show up in the next call. False when the connection failed (nothing is read).
  virtual bool FetchChanges(std::vector<TPxRect>& changes) = 0;

  // Re-reads every row of the region into the frame buffer (used for full pictures).
  virtual bool RefreshAll() = 0;

  virtual int BitsPerPixel() const = 0;  // of the frame buffer: 32
  virtual const TPxRect& Region() const = 0;
  // Row y (0 = top of the region) of the frame buffer, or null when not attached.
  virtual const std::uint8_t* Row(int y) const = 0;
};

}  // namespace px::platform
