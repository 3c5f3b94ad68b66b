// A connection to the local interactive desktop that the other platform facilities
// (screen source, change source, pointer, input injection, clipboard, wallpaper) are
// created on. One per capture object; the facilities keep it alive while they exist.
//
// Create() throws EPxPlatformError with a message a person can act on when there is no
// desktop to reach: no display configured, the display refuses the connection, a Wayland
// session (capture and injection are not supported there), or a required protocol
// extension is missing. It never crashes on such a machine.
//
// Thread rules: a session may be used by one thread at a time per facility; facilities
// created on the same session may be used from different threads.
#pragma once

#include <memory>
#include <string>

namespace px::platform {

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;

  // displayName empty = the session's default (the DISPLAY environment variable on X11).
  static std::shared_ptr<DesktopSession> Create(const std::string& displayName = {});

  // The name the session was opened with, resolved (for facilities that open their own
  // connection, such as the clipboard).
  virtual const std::string& DisplayName() const = 0;
};

}  // namespace px::platform
