// Input injection on X11 through XTEST. Keys are found in the XKB keymap (read with
// xkbcommon-x11 and re-read whenever the server announces a new one); a character no key
// produces is put on a spare keycode for as long as this injector lives (or until the spare
// is needed again), so the receiving program can still translate it after the fact. The
// button mapping is kept and re-read only when the server announces a new one: input asks
// the server nothing on the way.
#include <xcb/xcb.h>
// xkb.h names a field "explicit"; it is never used here.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/input_injector.h"
#include "platform/platform_error.h"
#include "platform/x11/virtual_keys.h"
#include "platform/x11/x11_session.h"

namespace px::platform {
namespace {

constexpr std::size_t kMaxSpareKeys = 8;

class InputInjectorX11 final : public InputInjector {
 public:
  explicit InputInjectorX11(std::shared_ptr<x11::X11Session> s) : FS(std::move(s)) {
    if (!FS->hasXtest())
      throw EPxPlatformError("The X11 display \"" + FS->DisplayName() + "\" has no XTEST extension: input cannot be injected");
    const x11::XkbConnection c = x11::ConnectWithXkb(FS->DisplayName());
    FConn = c.conn;
    FXkbEvent = c.xkbEvent;
    FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data->root;
    FCtx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    FDevice = xkb_x11_get_core_keyboard_device_id(FConn);
    loadKeymap();
  }

  ~InputInjectorX11() override {
    // Give the borrowed keycodes back.
    for (const Spare& sp : FSpares)
      if (sp.keysym) setKeycode(sp.keycode, 0);
    xcb_flush(FConn);
    if (FKeymap) xkb_keymap_unref(FKeymap);
    if (FCtx) xkb_context_unref(FCtx);
    xcb_disconnect(FConn);
  }

  bool ButtonsSwapped() override {
    pollEvents();
    if (!FSwapped) {
      auto* r = xcb_get_pointer_mapping_reply(FConn, xcb_get_pointer_mapping(FConn), nullptr);
      if (!r) return false;
      const std::uint8_t* map = xcb_get_pointer_mapping_map(r);
      FSwapped = xcb_get_pointer_mapping_map_length(r) >= 3 && map[0] == 3 && map[2] == 1;
      std::free(r);
    }
    return *FSwapped;
  }

  bool CapsLockOn() override {
    auto* r = xcb_xkb_get_state_reply(FConn, xcb_xkb_get_state(FConn, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!r) return false;
    const bool on = (r->lockedMods & XCB_MOD_MASK_LOCK) != 0;
    std::free(r);
    return on;
  }

  bool CapsLockHeld() override {
    refreshKeymap();
    const auto it = FKeyOf.find(XKB_KEY_Caps_Lock);
    if (it == FKeyOf.end()) return false;
    auto* r = xcb_query_keymap_reply(FConn, xcb_query_keymap(FConn), nullptr);
    if (!r) return false;
    const std::uint32_t kc = it->second;
    const bool down = (r->keys[kc / 8] >> (kc % 8)) & 1;
    std::free(r);
    return down;
  }

  void MoveTo(int x, int y) override {
    xcb_test_fake_input(FConn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, FRoot, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_flush(FConn);
  }

  void Button(TPxMouseButton b, bool down) override {
    const std::uint8_t detail = b == TPxMouseButton::Left ? 1 : b == TPxMouseButton::Middle ? 2 : 3;
    fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail);
    xcb_flush(FConn);
  }

  void Wheel(int amount) override {
    if (amount == 0) return;
    int notches = static_cast<int>(std::lround(std::abs(amount) / 120.0));
    if (notches == 0) notches = 1;
    notches = std::min(notches, 100);
    const std::uint8_t button = amount > 0 ? 4 : 5;
    for (int i = 0; i < notches; ++i) {
      fake(XCB_BUTTON_PRESS, button);
      fake(XCB_BUTTON_RELEASE, button);
    }
    xcb_flush(FConn);
  }

  void Key(int virtualKey, bool down) override {
    const std::uint32_t ks = x11::KeysymForVirtualKey(virtualKey);
    if (!ks) return;
    refreshKeymap();
    const auto it = FKeyOf.find(ks);
    if (it == FKeyOf.end()) return;
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(it->second));
    xcb_flush(FConn);
  }

  std::optional<TPxCharacterKey> KeyForCharacter(char32_t ch) override {
    if ((ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) return std::nullopt;  // not characters
    std::uint32_t ks = xkb_utf32_to_keysym(ch);
    if (ch == U'\r' || ch == U'\n') ks = XKB_KEY_Return;
    else if (ch == U'\t') ks = XKB_KEY_Tab;
    else if (ch == U'\b') ks = XKB_KEY_BackSpace;
    if (ks == XKB_KEY_NoSymbol) return std::nullopt;
    refreshKeymap();
    if (const auto it = FTyping.find(ks); it != FTyping.end()) return it->second;
    // Borrow a spare keycode: the keysym on both levels, so neither Shift nor Caps Lock matter.
    if (FSpares.empty()) return std::nullopt;
    Spare& sp = FSpares[FNextSpare];
    FNextSpare = (FNextSpare + 1) % FSpares.size();
    setKeycode(sp.keycode, ks);
    sp.keysym = ks;
    TPxCharacterKey key;
    key.key = sp.keycode;
    key.borrowed = true;
    return key;
  }

  void TypeKey(const TPxCharacterKey& key, bool down) override {
    if (key.key < 8 || key.key > 255) return;
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(key.key));
    xcb_flush(FConn);
  }

  // Borrowed keycodes stay mapped until reused or until destruction (see the file comment).
  void ReleaseCharacter(const TPxCharacterKey&) override {}

 private:
  struct Spare {
    std::uint32_t keycode = 0;
    std::uint32_t keysym = 0;  // what it carries now, 0 = nothing
  };

  void fake(std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(FConn, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  void setKeycode(std::uint32_t keycode, std::uint32_t keysym) {
    const xcb_keysym_t syms[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(FConn, 1, static_cast<xcb_keycode_t>(keycode), 2, syms);
    xcb_flush(FConn);
    FDirty = true;
  }

  // Takes in what the server announced: a new keymap or pointer mapping.
  void pollEvents() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(FConn)) {
      const std::uint8_t type = e->response_type & 0x7F;
      if (type == FXkbEvent) {
        FDirty = true;
      } else if (type == XCB_MAPPING_NOTIFY) {
        if (reinterpret_cast<xcb_mapping_notify_event_t*>(e)->request == XCB_MAPPING_POINTER) FSwapped.reset();
        else FDirty = true;
      }
      std::free(e);
    }
  }

  void refreshKeymap() {
    pollEvents();
    if (FDirty) loadKeymap();
  }

  void loadKeymap() {
    FDirty = false;
    xkb_keymap* km = xkb_x11_keymap_new_from_device(FCtx, FConn, FDevice, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) return;  // keep the previous one
    if (FKeymap) xkb_keymap_unref(FKeymap);
    FKeymap = km;
    FKeyOf.clear();
    FTyping.clear();
    const xkb_mod_index_t shiftIdx = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
    const xkb_mod_mask_t shift = shiftIdx == XKB_MOD_INVALID ? 0 : (1u << shiftIdx);
    std::vector<std::uint32_t> empty;
    const xkb_keycode_t lo = xkb_keymap_min_keycode(km), hi = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(km), 255);
    // Level 0 first, so a keysym is found on its plain key before a shifted one.
    for (int pass = 0; pass < 2; ++pass)
      for (xkb_keycode_t kc = lo; kc <= hi; ++kc) {
        if (xkb_keymap_num_layouts_for_key(km, kc) == 0) {
          if (pass == 0) empty.push_back(kc);
          continue;
        }
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, kc, 0);
        for (xkb_level_index_t lv = pass == 0 ? 0 : 1; lv < (pass == 0 ? 1u : levels); ++lv) {
          const xkb_keysym_t* syms = nullptr;
          const int n = xkb_keymap_key_get_syms_by_level(km, kc, 0, lv, &syms);
          if (n != 1) continue;
          FKeyOf.emplace(syms[0], kc);
          xkb_mod_mask_t masks[8];
          const std::size_t nm = xkb_keymap_key_get_mods_for_level(km, kc, 0, lv, masks, 8);
          for (std::size_t m = 0; m < nm; ++m)
            if (masks[m] == 0 || masks[m] == shift) {
              TPxCharacterKey key;
              key.key = kc;
              key.shift = masks[m] == shift;
              FTyping.emplace(syms[0], key);
              break;
            }
        }
      }
    // Spare keycodes: those with nothing on them, plus the ones we borrowed before.
    std::vector<Spare> spares;
    for (const Spare& sp : FSpares)
      if (sp.keysym) spares.push_back(sp);
    for (std::uint32_t kc : empty) {
      if (spares.size() >= kMaxSpareKeys) break;
      bool known = false;
      for (const Spare& sp : spares) known = known || sp.keycode == kc;
      if (!known) spares.push_back({kc, 0});
    }
    FSpares = std::move(spares);
    if (FNextSpare >= FSpares.size()) FNextSpare = 0;
  }

  std::shared_ptr<x11::X11Session> FS;
  xcb_connection_t* FConn = nullptr;
  xcb_window_t FRoot = 0;
  std::uint8_t FXkbEvent = 0;
  xkb_context* FCtx = nullptr;
  xkb_keymap* FKeymap = nullptr;
  std::int32_t FDevice = -1;
  bool FDirty = false;
  std::optional<bool> FSwapped;  // from the pointer mapping, until it changes
  std::unordered_map<std::uint32_t, std::uint32_t> FKeyOf;      // keysym -> keycode
  std::unordered_map<std::uint32_t, TPxCharacterKey> FTyping;   // keysym -> key + shift
  std::vector<Spare> FSpares;
  std::size_t FNextSpare = 0;
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::Create(std::shared_ptr<DesktopSession> session) {
  return std::make_unique<InputInjectorX11>(x11::AsX11(session));
}

}  // namespace px::platform
