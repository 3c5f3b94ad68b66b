// Synthesized mouse and keyboard input at the level of the physical devices: what the
// host does on behalf of a remote user. Keys are named with the virtual-key numbers of the
// wire ("key" messages), which every backend maps onto its own keyboard.
//
// Owned and used by one capture object (one thread at a time). Injection failures (the
// connection to the desktop lost) are silent: input has nowhere to go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/desktop_session.h"
#include "platform/geometry.h"

namespace px::platform {

enum class TPxMouseButton { Left, Right, Middle };

// A key that types one character, with the modifiers it needs. key is the backend's own key
// number, only meaningful to TypeKey. A backend may have borrowed a spare key for a character
// its keyboard lacks; ReleaseCharacter gives it back.
struct TPxCharacterKey {
  std::uint32_t key = 0;
  bool shift = false, ctrl = false, alt = false;
  bool borrowed = false;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  static std::unique_ptr<InputInjector> Create(std::shared_ptr<DesktopSession> session);

  // Primary and secondary buttons exchanged locally; the backend follows the desktop's change
  // notices rather than asking each time.
  virtual bool ButtonsSwapped() = 0;
  virtual bool CapsLockOn() = 0;      // Caps Lock toggled on
  virtual bool CapsLockHeld() = 0;    // Caps Lock key currently pressed

  // Places the pointer at screen coordinates.
  virtual void MoveTo(int x, int y) = 0;
  virtual void Button(TPxMouseButton button, bool down) = 0;
  // Wheel turned by amount (120 = one notch, positive = away from the user).
  virtual void Wheel(int amount) = 0;

  // One key event by virtual-key number; numbers without a key on this keyboard are ignored.
  virtual void Key(int virtualKey, bool down) = 0;

  // The key that types ch, or nothing when no key can (not even a borrowed one).
  virtual std::optional<TPxCharacterKey> KeyForCharacter(char32_t ch) = 0;
  virtual void TypeKey(const TPxCharacterKey& key, bool down) = 0;
  virtual void ReleaseCharacter(const TPxCharacterKey& key) = 0;
};

}  // namespace px::platform
