/*
 * Injects remote mouse and keyboard input into the local session through a platform injector. It
 * tracks which of Shift, Ctrl and Alt the remote side holds, so typed characters and key
 * combinations can change modifiers for a moment and then put them back. Mouse calls offset viewer
 * coordinates by the captured area's origin and record the last position and user. Special key
 * names map to fixed combinations, to wallpaper hiding, or to the secure attention sequence. That
 * sequence is either requested of another running instance through a file beside the executable,
 * or emulated. A process-wide flag lets only one wallpaper hide take effect until a show.
 */
#include "desktop/input/input_control.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/process_info.h"

namespace px {
namespace {

// Shared by every instance: true means the next HideWallpaper may act.
std::atomic<bool> gHideAllowed{true};

// Reads the code point at i and advances i past it. A high surrogate followed by a low one
// combines, so D83D DE00 gives 0x1F600; an unpaired surrogate is returned as it is.
char32_t nextCodePoint(const PxText& s, std::size_t& i) {
  const char16_t u = s[i++];
  if (u >= 0xD800 && u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i++] - 0xDC00);
  return u;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

bool HideWallpaper(platform::Wallpaper& wallpaper) {
  bool expected = true;
  // The exchange flips true to false atomically, so of repeated or concurrent hides only the first
  // reaches the platform. Later ones return false until ShowWallpaper resets the flag.
  if (!gHideAllowed.compare_exchange_strong(expected, false)) return false;
  return wallpaper.Hide();
}

bool ShowWallpaper(platform::Wallpaper& wallpaper) {
  gHideAllowed = true;
  return wallpaper.Show();
}

TPxInputControl::TPxInputControl(std::unique_ptr<platform::InputInjector> injector,
                                 std::shared_ptr<platform::DesktopSession> session)
    : FInjector(std::move(injector)), FSession(std::move(session)) {}

// Releasing the tracked modifiers on destruction keeps Shift, Ctrl or Alt from staying down on the
// host.
TPxInputControl::~TPxInputControl() { ReleaseAllKeys(); }

// ---- mouse ---------------------------------------------------------------------------------

// Desktop coordinates go to the injector as they are: a trip through a normalised range would
// land on the same pixel at the cost of asking for the screen's size.
void TPxInputControl::moveTo(int x, int y) { FInjector->MoveTo(x, y); }

void TPxInputControl::button(const PxText& user, int X, int Y, platform::TPxMouseButton b, bool down) {
  // Viewer coordinates are relative to the captured area, and adding the origin gives desktop
  // coordinates: (10,5) with origin (1920,0) becomes (1930,5).
  const int x = X + FOriginX, y = Y + FOriginY;
  FLastMouseUser = user;
  FLastMouseX = x;
  FLastMouseY = y;
  // When the local buttons are swapped, left and right are exchanged so the host sees the remote
  // user's logical button; the middle button is unaffected.
  if (b != platform::TPxMouseButton::Middle && FInjector->ButtonsSwapped())
    b = b == platform::TPxMouseButton::Left ? platform::TPxMouseButton::Right : platform::TPxMouseButton::Left;
  // The pointer moves first so that the press or release lands where the viewer clicked.
  moveTo(x, y);
  FInjector->Button(b, down);
}

void TPxInputControl::MouseDown(const PxText& user, int X, int Y, platform::TPxMouseButton Button) {
  button(user, X, Y, Button, true);
}

void TPxInputControl::MouseUp(const PxText& user, int X, int Y, platform::TPxMouseButton Button) {
  button(user, X, Y, Button, false);
}

void TPxInputControl::MouseMove(const PxText& user, int X, int Y) {
  FLastMouseUser = user;
  FLastMouseX = X + FOriginX;
  FLastMouseY = Y + FOriginY;
  moveTo(FLastMouseX, FLastMouseY);
}

void TPxInputControl::MouseWheel(int Wheel) { FInjector->Wheel(Wheel); }

// ---- keys ----------------------------------------------------------------------------------

void TPxInputControl::KeyDown(int key) {
  // Only the three modifiers are tracked. A repeated KeyDown for a held modifier is dropped, so
  // the tracked state stays in step with what was injected.
  bool* held = key == VK_SHIFT ? &FShiftDown : key == VK_CONTROL ? &FCtrlDown : key == VK_MENU ? &FAltDown : nullptr;
  if (held) {
    if (*held) return;
    *held = true;
  }
  FInjector->Key(key, true);
}

void TPxInputControl::KeyUp(int key) {
  bool* held = key == VK_SHIFT ? &FShiftDown : key == VK_CONTROL ? &FCtrlDown : key == VK_MENU ? &FAltDown : nullptr;
  if (held) {
    // Releasing a modifier that is not held is dropped, so calling ReleaseAllKeys twice injects
    // nothing the second time.
    if (!*held) return;
    *held = false;
  }
  FInjector->Key(key, false);
}

void TPxInputControl::ReleaseAllKeys() {
  if (FShiftDown) KeyUp(VK_SHIFT);
  if (FAltDown) KeyUp(VK_MENU);
  if (FCtrlDown) KeyUp(VK_CONTROL);
}

void TPxInputControl::tap(int vk) {
  FInjector->Key(vk, true);
  FInjector->Key(vk, false);
}

// Caps Lock is toggled off while typing only when it is latched on and not physically held. The
// same flag drives the tap before and after, so the lock ends where it began.
bool TPxInputControl::capsFlag() { return FInjector->CapsLockOn() && !FInjector->CapsLockHeld(); }

// Brings Shift, Ctrl and Alt to the wanted state by injecting only the differences from what the
// remote user holds. The tracked flags are left alone, so restore can undo exactly these changes.
void TPxInputControl::prepare(bool caps, bool shift, bool ctrl, bool alt) {
  if (caps) tap(VK_CAPITAL);
  if (shift != FShiftDown) FInjector->Key(VK_SHIFT, shift);
  if (ctrl != FCtrlDown) FInjector->Key(VK_CONTROL, ctrl);
  if (alt != FAltDown) FInjector->Key(VK_MENU, alt);
}

// Undoes prepare in reverse order: each changed modifier returns to the tracked state, and Caps
// Lock is tapped again if it was toggled.
void TPxInputControl::restore(bool caps, bool shift, bool ctrl, bool alt) {
  if (alt != FAltDown) FInjector->Key(VK_MENU, FAltDown);
  if (ctrl != FCtrlDown) FInjector->Key(VK_CONTROL, FCtrlDown);
  if (shift != FShiftDown) FInjector->Key(VK_SHIFT, FShiftDown);
  if (caps) tap(VK_CAPITAL);
}

void TPxInputControl::typeCharacter(char32_t ch, int AKey) {
  const std::optional<platform::TPxCharacterKey> key = FInjector->KeyForCharacter(ch);
  // When the layout has no key for the character, the raw virtual key is tapped instead. Modifier
  // and lock keys are excluded, because tapping them would change state rather than type.
  if (!key) {
    if (AKey != VK_SHIFT && AKey != VK_CONTROL && AKey != VK_MENU && AKey != VK_CAPITAL && AKey != VK_NUMLOCK)
      tap(AKey);
    return;
  }
  const bool caps = capsFlag();
  prepare(caps, key->shift, key->ctrl, key->alt);
  FInjector->TypeKey(*key, true);
  FInjector->TypeKey(*key, false);
  restore(caps, key->shift, key->ctrl, key->alt);
  FInjector->ReleaseCharacter(*key);
}

void TPxInputControl::KeyPress(const PxString& AText, int AKey) {
  // Each byte is one character, so a multi-byte UTF-8 sequence types as several characters;
  // KeyPressW handles UTF-16 with surrogate pairs.
  for (char c : AText) typeCharacter(static_cast<unsigned char>(c), AKey);
}

void TPxInputControl::KeyPressW(const PxText& AText, int AKey) {
  for (std::size_t i = 0; i < AText.size();) typeCharacter(nextCodePoint(AText, i), AKey);
}

void TPxInputControl::LWinKey(int key) {
  // All-false makes prepare release whatever modifiers the remote user holds, so they do not mix
  // with the Windows-key chord; restore presses them again afterwards.
  prepare(false, false, false, false);
  FInjector->Key(VK_LWIN, true);
  tap(key);
  FInjector->Key(VK_LWIN, false);
  restore(false, false, false, false);
}

void TPxInputControl::RWinKey(int key) {
  prepare(false, false, false, false);
  FInjector->Key(VK_RWIN, true);
  tap(key);
  FInjector->Key(VK_RWIN, false);
  restore(false, false, false, false);
}

void TPxInputControl::combination(bool caps, bool shift, bool ctrl, bool alt, int key) {
  prepare(caps, shift, ctrl, alt);
  tap(key);
  restore(caps, shift, ctrl, alt);
}

void TPxInputControl::SpecialKey(const std::string& name) {
  const bool caps = capsFlag();
  // Names are matched exactly, and unknown ones do nothing. "AT", "SAT", "CAT" and "SCAT" are
  // Alt+Tab with Shift and/or Ctrl added.
  if (name == "CAD") {
    secureAttention(caps);
  } else if (name == "COPY") {
    combination(caps, false, true, false, VK_C);
  } else if (name == "AT") {
    combination(caps, false, false, true, VK_TAB);
  } else if (name == "SAT") {
    combination(caps, true, false, true, VK_TAB);
  } else if (name == "CAT") {
    combination(caps, false, true, true, VK_TAB);
  } else if (name == "SCAT") {
    combination(caps, true, true, true, VK_TAB);
  } else if (name == "WIN") {
    tap(VK_LWIN);
  } else if (name == "RWIN") {
    tap(VK_RWIN);
  } else if (name == "HDESK" || name == "SDESK") {
    if (!FSession) return;
    // Needs a desktop session; without one the request is ignored.
    const std::unique_ptr<platform::Wallpaper> w = platform::Wallpaper::Create(FSession);
    if (name == "HDESK") HideWallpaper(*w);
    else ShowWallpaper(*w);
  }
}

// ---- secure attention sequence -------------------------------------------------------------

namespace {

// The request file the companion service watches: the program's path with ".cad" as its
// extension.
bool writeCadRequest() {
  // Creates the request file empty beside the program, truncating any existing one. Success means
  // only that the file could be opened.
  const std::string exe = platform::ExecutablePath();
  if (exe.empty()) return false;
  std::filesystem::path p(exe);
  p.replace_extension(".cad");
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(f);
}

}  // namespace

void TPxInputControl::secureAttention(bool caps) {
  const std::string user = platform::CurrentUserName();
  // Under the SYSTEM account, modifiers are cleared, the failed attempts are logged, and only
  // another running instance can act on the request.
  if (upper(user) == "SYSTEM") {
    // Neither the secure-attention library nor a Winlogon desktop exists on this platform:
    // both attempts fail as documented, and the request file is the remaining way.
    log("Executing CtrlAltDel as SYSTEM user ...");
    prepare(caps, false, false, false);
    log("Loading aw_sas32.dll failed, can not execute sendCtrlAltDel");
    log("Executing CtrlAltDel through WinLogon ...");
    log("CtrlAltDel execution failed as SYSTEM user");
    if (platform::OtherInstanceRunning()) {
      log("Sending CtrlAltDel request to Host Service ...");
      if (!writeCadRequest()) log("CtrlAltDel request file could not be written");
    }
    restore(caps, false, false, false);
    return;
  }
  // For an ordinary user, a running second instance is preferred. Otherwise the sequence is
  // emulated locally as Ctrl+Alt+Esc.
  if (platform::OtherInstanceRunning()) {
    log("Sending CtrlAltDel request to Host Service ...");
    if (!writeCadRequest()) log("CtrlAltDel request file could not be written");
    return;
  }
  log("Emulating CtrlAltDel as \"" + user + "\" user ...");
  combination(caps, false, true, true, VK_ESCAPE);
}

}  // namespace px
