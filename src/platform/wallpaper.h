// Hides and restores the desktop background, to save bandwidth while a viewer watches.
// Any thread, one call at a time.
#pragma once

#include <memory>

#include "platform/desktop_session.h"

namespace px::platform {

class Wallpaper {
 public:
  virtual ~Wallpaper() = default;
  static std::unique_ptr<Wallpaper> Create(std::shared_ptr<DesktopSession> session);

  // Replaces the background with a plain colour, remembering it. False when there is no
  // background this backend can change (nothing happens then).
  virtual bool Hide() = 0;
  // Puts back what Hide removed; false when there is nothing to put back.
  virtual bool Show() = 0;
};

}  // namespace px::platform
