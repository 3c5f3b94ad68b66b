// The viewer's keyboard layout: which character a virtual key gives in the current keyboard
// state, and which key gives a character. Lets the viewer send typed characters instead of
// key codes, so a host with another layout types what the viewer's user sees.
//
// Thread rules: any thread, one call at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop_session.h"

namespace px::platform {

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // Throws EPxPlatformError when the session's keyboard cannot be read.
  static std::unique_ptr<KeyboardLayout> Create(std::shared_ptr<DesktopSession> session);
  // The text the virtual key produces with Shift (and the lock state the keyboard is in);
  // empty when it produces none (modifiers, function keys, unknown keys).
  virtual std::u16string CharactersOf(int virtualKey, bool shift) = 0;
  // The virtual key that produces ch on this layout, 0 when none does.
  virtual int VirtualKeyOf(char16_t ch) = 0;
};

}  // namespace px::platform
