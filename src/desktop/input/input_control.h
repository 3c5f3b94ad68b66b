// TPxInputControl: the host's hand on the local machine. Injects a remote user's mouse and
// keyboard input with modifier tracking, types text through the keyboard layout, sends
// Windows-key combinations and the special keys, and remembers where the last injected
// pointer event put the pointer (for the "U" of cursor updates).
//
// One per capture object, called under the host module's lock (one call at a time). Key
// and mouse values come from the network: unknown keys and names are ignored, coordinates
// are clamped by the platform, nothing here throws on them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/input_injector.h"
#include "platform/wallpaper.h"
#include "values/values.h"

namespace px {

inline constexpr int VK_TAB = 9, VK_SHIFT = 16, VK_CONTROL = 17, VK_MENU = 18, VK_CAPITAL = 20, VK_ESCAPE = 27,
                     VK_LWIN = 91, VK_RWIN = 92, VK_NUMLOCK = 144, VK_C = 67;

class TPxInputControl {
 public:
  TPxInputControl(std::unique_ptr<platform::InputInjector> injector, std::shared_ptr<platform::DesktopSession> session);
  ~TPxInputControl();

  // Event-log lines (the secure attention sequence reports its outcome); unset = dropped.
  std::function<void(const std::string&)> OnLog;

  // Top-left of the captured area: input coordinates are relative to it.
  void setOrigin(int left, int top) { FOriginX = left; FOriginY = top; }

  void MouseDown(const PxText& user, int X, int Y, platform::TPxMouseButton Button);
  void MouseUp(const PxText& user, int X, int Y, platform::TPxMouseButton Button);
  void MouseMove(const PxText& user, int X, int Y);
  void MouseWheel(int Wheel);

  void KeyDown(int key);
  void KeyUp(int key);
  void KeyPress(const PxString& AText, int AKey);   // one character per byte
  void KeyPressW(const PxText& AText, int AKey);     // UTF-16
  void LWinKey(int key);
  void RWinKey(int key);
  void SpecialKey(const std::string& AKey);
  void ReleaseAllKeys();

  // The virtual mouse driver does not exist here; turning it on keeps the system events.
  void setMouseDriver(bool on) { FMouseDriver = on; }
  bool MouseDriver() const { return FMouseDriver; }

  const PxText& LastMouseUser() const { return FLastMouseUser; }
  int LastMouseX() const { return FLastMouseX; }  // screen coordinates, -1 before any
  int LastMouseY() const { return FLastMouseY; }
  bool ShiftDown() const { return FShiftDown; }
  bool CtrlDown() const { return FCtrlDown; }
  bool AltDown() const { return FAltDown; }

 private:
  void typeCharacter(char32_t ch, int AKey);
  void prepare(bool caps, bool shift, bool ctrl, bool alt);
  void restore(bool caps, bool shift, bool ctrl, bool alt);
  void tap(int vk);
  bool capsFlag();
  void combination(bool caps, bool shift, bool ctrl, bool alt, int key);
  void secureAttention(bool caps);
  void moveTo(int x, int y);
  void button(const PxText& user, int X, int Y, platform::TPxMouseButton b, bool down);
  void log(const std::string& line) { if (OnLog) OnLog(line); }

  std::unique_ptr<platform::InputInjector> FInjector;
  std::shared_ptr<platform::DesktopSession> FSession;
  int FOriginX = 0, FOriginY = 0;
  bool FMouseDriver = false;
  bool FShiftDown = false, FCtrlDown = false, FAltDown = false;
  PxText FLastMouseUser;
  int FLastMouseX = -1, FLastMouseY = -1;
};

// Process-wide wallpaper hiding: one hide takes effect until the next show.
bool HideWallpaper(platform::Wallpaper& wallpaper);
bool ShowWallpaper(platform::Wallpaper& wallpaper);

}  // namespace px
