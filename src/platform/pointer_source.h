// Position and shape of the mouse pointer, read for the cursor updates.
// Owned and used by one capture object (one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_session.h"

namespace px::platform {

struct TPxPointerState {
  bool visible = false;  // false also when the pointer could not be read
  int x = 0, y = 0;      // screen coordinates
  // Changes whenever the pointer's shape changes; compare it to notice a new shape.
  std::uint64_t shapeId = 0;
};

struct TPxPointerShape {
  std::string name;  // the shape's standard name when it has one ("left_ptr", "xterm"...)
  int hotX = 0, hotY = 0;
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // width × height, 0xAARRGGBB, premultiplied, top row first
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  static std::unique_ptr<PointerSource> Create(std::shared_ptr<DesktopSession> session);

  // Never throws; an unreadable pointer reads as invisible.
  virtual TPxPointerState Query() = 0;
  // The current shape; false when it cannot be read.
  virtual bool Shape(TPxPointerShape& out) = 0;
};

}  // namespace px::platform
