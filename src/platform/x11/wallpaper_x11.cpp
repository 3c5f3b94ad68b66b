// Wallpaper on X11: the root window's background. Hide paints it black and notes the
// background pixmap a setter published (_XROOTPMAP_ID) in a property of the root window, so
// any Wallpaper object on the display (or a later run) can put it back; without one, Show
// restores the server's default background. Desktop environments that paint a background
// window of their own are not reached (the root background changes, unseen).
#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/wallpaper.h"
#include "platform/x11/x11_session.h"

namespace px::platform {
namespace {

constexpr const char* kSavedProperty = "_PEXALDO_HIDDEN_BACKGROUND";

class WallpaperX11 final : public Wallpaper {
 public:
  explicit WallpaperX11(std::shared_ptr<x11::X11Session> s) : FS(std::move(s)) {}

  bool Hide() override {
    if (!FS->connected()) return false;
    xcb_connection_t* c = FS->conn();
    xcb_pixmap_t saved = readPixmap(FS->atom("_XROOTPMAP_ID", true));
    if (saved == XCB_NONE) saved = readPixmap(FS->atom("ESETROOT_PMAP_ID", true));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, FS->root(), FS->atom(kSavedProperty), XCB_ATOM_PIXMAP, 32, 1, &saved);
    const std::uint32_t black = FS->screen()->black_pixel;
    xcb_change_window_attributes(c, FS->root(), XCB_CW_BACK_PIXEL, &black);
    xcb_clear_area(c, 0, FS->root(), 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // done when we return
    return true;
  }

  bool Show() override {
    if (!FS->connected()) return false;
    xcb_connection_t* c = FS->conn();
    const xcb_atom_t prop = FS->atom(kSavedProperty, true);
    if (prop == XCB_ATOM_NONE) return false;
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, FS->root(), prop, XCB_ATOM_PIXMAP, 0, 1), nullptr);
    const bool hidden = r && r->type == XCB_ATOM_PIXMAP && xcb_get_property_value_length(r) == 4;
    const xcb_pixmap_t saved = hidden ? *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(r)) : XCB_NONE;
    std::free(r);
    if (!hidden) return false;
    // None on the root window brings back the server's default background; a pixmap that
    // no longer exists leaves the plain one.
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_change_window_attributes_checked(c, FS->root(), XCB_CW_BACK_PIXMAP, &saved));
    std::free(err);
    xcb_clear_area(c, 0, FS->root(), 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return true;
  }

 private:
  xcb_pixmap_t readPixmap(xcb_atom_t a) {
    if (a == XCB_ATOM_NONE) return XCB_NONE;
    xcb_connection_t* c = FS->conn();
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, FS->root(), a, XCB_ATOM_PIXMAP, 0, 1), nullptr);
    xcb_pixmap_t p = XCB_NONE;
    if (r && xcb_get_property_value_length(r) == 4) p = *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(r));
    std::free(r);
    return p;
  }

  std::shared_ptr<x11::X11Session> FS;
};

}  // namespace

std::unique_ptr<Wallpaper> Wallpaper::Create(std::shared_ptr<DesktopSession> session) {
  return std::make_unique<WallpaperX11>(x11::AsX11(session));
}

}  // namespace px::platform
