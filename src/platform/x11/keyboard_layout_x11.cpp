// The viewer's keyboard layout on X11, read from the XKB keymap with xkbcommon-x11 (re-read
// whenever the server announces a new one). A virtual key names a physical key: the key that
// carries the virtual key's keysym in any layout group (plain level first); its character
// comes from the group and lock state the keyboard is in now, so on a "us,ru" keymap the A key
// gives "ф" while the Russian group is active, as it would on Windows.
#include <xcb/xcb.h>
// xkb.h names a field "explicit"; it is never used here.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "platform/keyboard_layout.h"
#include "platform/platform_error.h"
#include "platform/x11/virtual_keys.h"
#include "platform/x11/x11_session.h"

namespace px::platform {
namespace {

constexpr int kMaxVirtualKey = 255;

class KeyboardLayoutX11 final : public KeyboardLayout {
 public:
  explicit KeyboardLayoutX11(const std::shared_ptr<x11::X11Session>& s) {
    // An own connection: its events (keymap changes) are ours to read.
    const x11::XkbConnection c = x11::ConnectWithXkb(s->DisplayName());
    FConn = c.conn;
    FXkbEvent = c.xkbEvent;
    FCtx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    FDevice = xkb_x11_get_core_keyboard_device_id(FConn);
    if (!FCtx || FDevice < 0 || !loadKeymap()) {
      if (FCtx) xkb_context_unref(FCtx);
      xcb_disconnect(FConn);
      throw EPxPlatformError("The keyboard of the X11 display \"" + s->DisplayName() + "\" cannot be read");
    }
  }

  ~KeyboardLayoutX11() override {
    if (FKeymap) xkb_keymap_unref(FKeymap);
    if (FCtx) xkb_context_unref(FCtx);
    xcb_disconnect(FConn);
  }

  std::u16string CharactersOf(int virtualKey, bool shift) override {
    refreshKeymap();
    const xkb_keycode_t kc = keycodeOfVirtualKey(virtualKey);
    if (!kc) return {};
    xkb_state* st = currentState(shift);
    if (!st) return {};
    const std::uint32_t cp = xkb_state_key_get_utf32(st, kc);
    xkb_state_unref(st);
    // Control characters (Return, Tab, Escape ...) travel better as key codes.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {};
    std::u16string out;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    return out;
  }

  int VirtualKeyOf(char16_t ch) override {
    if (ch < 0x20 || ch == 0x7F || (ch >= 0xD800 && ch <= 0xDFFF)) return 0;
    refreshKeymap();
    const xkb_keysym_t want = xkb_utf32_to_keysym(ch);
    if (want == XKB_KEY_NoSymbol) return 0;
    xkb_state* st = currentState(false);
    if (!st) return 0;
    // The key of the active group that types ch, on its lowest level.
    xkb_keycode_t found = 0;
    xkb_level_index_t foundLevel = 0;
    const xkb_keycode_t lo = xkb_keymap_min_keycode(FKeymap), hi = xkb_keymap_max_keycode(FKeymap);
    for (xkb_keycode_t kc = lo; kc <= hi; ++kc) {
      if (xkb_keymap_num_layouts_for_key(FKeymap, kc) == 0) continue;
      const xkb_layout_index_t layout = xkb_state_key_get_layout(st, kc);
      if (layout == XKB_LAYOUT_INVALID) continue;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(FKeymap, kc, layout);
      for (xkb_level_index_t lv = 0; lv < levels; ++lv) {
        if (found && lv >= foundLevel) break;
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(FKeymap, kc, layout, lv, &syms) == 1 && syms[0] == want) {
          found = kc;
          foundLevel = lv;
          break;
        }
      }
    }
    xkb_state_unref(st);
    if (!found) return 0;
    const auto it = FVirtualKeyOf.find(found);
    return it == FVirtualKeyOf.end() ? 0 : it->second;
  }

 private:
  xkb_keycode_t keycodeOfVirtualKey(int vk) const {
    const std::uint32_t ks = x11::KeysymForVirtualKey(vk);
    if (!ks) return 0;
    const auto it = FKeycodeOf.find(ks);
    return it == FKeycodeOf.end() ? 0 : it->second;
  }

  // The keyboard's group and lock state now, with Shift held or not.
  xkb_state* currentState(bool shift) {
    auto* r = xcb_xkb_get_state_reply(FConn, xcb_xkb_get_state(FConn, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!r) return nullptr;
    xkb_state* st = xkb_state_new(FKeymap);
    if (st)
      xkb_state_update_mask(st, shift ? FShiftMask : 0, 0, r->lockedMods, static_cast<xkb_layout_index_t>(r->baseGroup),
                            static_cast<xkb_layout_index_t>(r->latchedGroup), r->lockedGroup);
    std::free(r);
    return st;
  }

  void refreshKeymap() {
    bool dirty = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(FConn)) {
      const std::uint8_t type = e->response_type & 0x7F;
      if (type == FXkbEvent || type == XCB_MAPPING_NOTIFY) dirty = true;
      std::free(e);
    }
    if (dirty) loadKeymap();  // a failure keeps the previous keymap
  }

  bool loadKeymap() {
    xkb_keymap* km = xkb_x11_keymap_new_from_device(FCtx, FConn, FDevice, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) return false;
    if (FKeymap) xkb_keymap_unref(FKeymap);
    FKeymap = km;
    const xkb_mod_index_t shiftIdx = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
    FShiftMask = shiftIdx == XKB_MOD_INVALID ? 0 : (1u << shiftIdx);
    FKeycodeOf.clear();
    FVirtualKeyOf.clear();
    const xkb_keycode_t lo = xkb_keymap_min_keycode(km), hi = xkb_keymap_max_keycode(km);
    // Plain levels of every group first, so a keysym belongs to the key it is printed on.
    for (int pass = 0; pass < 2; ++pass)
      for (xkb_keycode_t kc = lo; kc <= hi; ++kc) {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(km, kc);
        for (xkb_layout_index_t g = 0; g < layouts; ++g) {
          const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, kc, g);
          for (xkb_level_index_t lv = pass == 0 ? 0 : 1; lv < (pass == 0 ? std::min<xkb_level_index_t>(levels, 1) : levels);
               ++lv) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(km, kc, g, lv, &syms) == 1) FKeycodeOf.emplace(syms[0], kc);
          }
        }
      }
    // Each key answers to the lowest virtual key that names it (Shift 16 before left Shift 160).
    for (int vk = 1; vk <= kMaxVirtualKey; ++vk)
      if (const xkb_keycode_t kc = keycodeOfVirtualKey(vk)) FVirtualKeyOf.emplace(kc, vk);
    return true;
  }

  xcb_connection_t* FConn = nullptr;
  std::uint8_t FXkbEvent = 0;
  xkb_context* FCtx = nullptr;
  xkb_keymap* FKeymap = nullptr;
  std::int32_t FDevice = -1;
  xkb_mod_mask_t FShiftMask = 0;
  std::unordered_map<xkb_keysym_t, xkb_keycode_t> FKeycodeOf;  // keysym -> key carrying it
  std::unordered_map<xkb_keycode_t, int> FVirtualKeyOf;        // key -> virtual key
};

}  // namespace

std::unique_ptr<KeyboardLayout> KeyboardLayout::Create(std::shared_ptr<DesktopSession> session) {
  return std::make_unique<KeyboardLayoutX11>(x11::AsX11(session));
}

}  // namespace px::platform
