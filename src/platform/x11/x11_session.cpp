#include "platform/x11/x11_session.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
// xkb.h names a field "explicit"; it is never used here.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform_error.h"

namespace px::platform {

std::shared_ptr<DesktopSession> DesktopSession::Create(const std::string& displayName) {
  return std::make_shared<x11::X11Session>(displayName);
}

}  // namespace px::platform

namespace px::platform::x11 {
namespace {

bool hasExtension(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_query_extension(c, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_query_extension_reply_t* r = xcb_query_extension_reply(c, cookie, nullptr);
  const bool present = r && r->present;
  std::free(r);
  return present;
}

// Leading one bit count and shift of a channel mask.
struct Channel {
  int shift = 0, bits = 0;
  explicit Channel(std::uint32_t mask) {
    if (!mask) return;
    while (!(mask & 1)) { mask >>= 1; ++shift; }
    while (mask & 1) { mask >>= 1; ++bits; }
  }
  std::uint32_t to8(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    std::uint32_t v = (pixel >> shift) & ((1u << bits) - 1);
    return bits >= 8 ? v >> (bits - 8) : (v << (8 - bits)) | (v >> (2 * bits - 8 > 0 ? 2 * bits - 8 : 0));
  }
};

}  // namespace

std::string X11Session::ResolveDisplayName(const std::string& displayName) {
  if (!displayName.empty()) return displayName;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

X11Session::X11Session(const std::string& displayName) : FDisplayName(ResolveDisplayName(displayName)) {
  if (FDisplayName.empty()) {
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w)
      throw EPxPlatformError(
          "This is a Wayland session: screen capture and input injection need an X11 display "
          "(DISPLAY is not set)");
    throw EPxPlatformError("No X11 display to capture: DISPLAY is not set");
  }
  int screenNo = 0;
  FConn = xcb_connect(FDisplayName.c_str(), &screenNo);
  if (const int err = xcb_connection_has_error(FConn)) {
    xcb_disconnect(FConn);
    FConn = nullptr;
    throw EPxPlatformError("Cannot connect to the X11 display \"" + FDisplayName +
                           "\" (error " + std::to_string(err) + ")");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(FConn));
  for (int i = 0; it.rem && i < screenNo; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(FConn);
    throw EPxPlatformError("The X11 display \"" + FDisplayName + "\" has no screen " +
                           std::to_string(screenNo));
  }
  FScreen = it.data;
  if (hasExtension(FConn, "XWAYLAND")) {
    xcb_disconnect(FConn);
    throw EPxPlatformError(
        "This is a Wayland session (XWayland): the desktop cannot be captured or controlled "
        "through X11");
  }

  // Pixel layout of the root depth and visual.
  const xcb_setup_t* setup = xcb_get_setup(FConn);
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == FScreen->root_depth) FRootBpp = f.data->bits_per_pixel;
  for (auto d = xcb_screen_allowed_depths_iterator(FScreen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == FScreen->root_visual) {
        FRedMask = v.data->red_mask;
        FGreenMask = v.data->green_mask;
        FBlueMask = v.data->blue_mask;
      }

  if (hasExtension(FConn, "MIT-SHM")) {
    auto r = xcb_shm_query_version_reply(FConn, xcb_shm_query_version(FConn), nullptr);
    FHasShm = r != nullptr;
    std::free(r);
  }
  if (hasExtension(FConn, "XFIXES")) {
    auto r = xcb_xfixes_query_version_reply(FConn, xcb_xfixes_query_version(FConn, 5, 0), nullptr);
    FHasXfixes = r && r->major_version >= 2;
    std::free(r);
  }
  if (FHasXfixes && hasExtension(FConn, "DAMAGE")) {
    auto r = xcb_damage_query_version_reply(FConn, xcb_damage_query_version(FConn, 1, 1), nullptr);
    FHasDamage = r != nullptr;
    std::free(r);
  }
  if (hasExtension(FConn, "XTEST")) {
    auto r = xcb_test_get_version_reply(FConn, xcb_test_get_version(FConn, 2, 2), nullptr);
    FHasXtest = r != nullptr;
    std::free(r);
  }
}

X11Session::~X11Session() {
  if (FConn) xcb_disconnect(FConn);
}

xcb_atom_t X11Session::atom(const char* name, bool onlyIfExists) {
  auto cookie = xcb_intern_atom(FConn, onlyIfExists, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(FConn, cookie, nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

std::shared_ptr<X11Session> AsX11(const std::shared_ptr<DesktopSession>& session) {
  auto s = std::dynamic_pointer_cast<X11Session>(session);
  if (!s) throw EPxPlatformError("Not an X11 desktop session");
  return s;
}

bool ShmSegment::reserve(std::size_t bytes) {
  if (!FUsable) return false;
  if (bytes <= FSize) return true;
  release();
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) {
    FUsable = false;
    return false;
  }
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    FUsable = false;
    return false;
  }
  const std::uint32_t seg = xcb_generate_id(FConn);
  xcb_generic_error_t* err =
      xcb_request_check(FConn, xcb_shm_attach_checked(FConn, seg, static_cast<std::uint32_t>(id), 0));
  // Marked for removal now: it goes away once both we and the server have detached.
  shmctl(id, IPC_RMID, nullptr);
  if (err) {
    std::free(err);
    shmdt(addr);
    FUsable = false;  // a remote display: plain requests from now on
    return false;
  }
  FData = static_cast<std::uint8_t*>(addr);
  FSeg = seg;
  FSize = bytes;
  return true;
}

void ShmSegment::release() {
  if (!FData) return;
  xcb_shm_detach(FConn, FSeg);
  xcb_flush(FConn);
  shmdt(FData);
  FData = nullptr;
  FSize = 0;
}

namespace {

void convertRows(X11Session& s, const std::uint8_t* src, std::size_t srcStride, int w, int h,
                 std::uint8_t* dst, std::size_t stride) {
  const int bpp = s.rootBitsPerPixel();
  if (bpp == 32) {
    for (int y = 0; y < h; ++y)
      std::memcpy(dst + y * stride, src + y * srcStride, static_cast<std::size_t>(w) * 4);
    return;
  }
  const Channel r(s.redMask()), g(s.greenMask()), b(s.blueMask());
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* in = src + y * srcStride;
    auto* out = reinterpret_cast<std::uint32_t*>(dst + y * stride);
    for (int x = 0; x < w; ++x) {
      std::uint32_t p = 0;
      if (bpp == 16) p = static_cast<std::uint32_t>(in[2 * x] | (in[2 * x + 1] << 8));
      else if (bpp == 24) p = in[3 * x] | (in[3 * x + 1] << 8) | (in[3 * x + 2] << 16);
      else p = in[x];
      out[x] = (r.to8(p) << 16) | (g.to8(p) << 8) | b.to8(p);
    }
  }
}

std::size_t serverStride(int bpp, int w) {
  // ZPixmap rows are padded to 32 bits on every server we talk to (scanline_pad 32).
  return ((static_cast<std::size_t>(w) * static_cast<std::size_t>(bpp) + 31) / 32) * 4;
}

}  // namespace

bool ReadPixels(X11Session& s, xcb_drawable_t drawable, int x, int y, int w, int h, ShmSegment* shm,
                std::uint8_t* dst, std::size_t stride) {
  if (w <= 0 || h <= 0) return true;
  xcb_connection_t* c = s.conn();
  const int bpp = s.rootBitsPerPixel();
  const std::size_t srcStride = serverStride(bpp, w);
  const std::size_t bytes = srcStride * static_cast<std::size_t>(h);
  if (shm && shm->reserve(bytes)) {
    auto cookie = xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                    static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, shm->seg(), 0);
    xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(c, cookie, nullptr);
    if (!r) return false;
    std::free(r);
    convertRows(s, shm->data(), srcStride, w, h, dst, stride);
    return true;
  }
  // Plain requests are limited in size: read in bands that fit a reply comfortably.
  const int bandRows = std::max(1, static_cast<int>((std::size_t{4} << 20) / srcStride));
  for (int done = 0; done < h;) {
    const int rows = std::min(bandRows, h - done);
    auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                                static_cast<std::int16_t>(y + done), static_cast<std::uint16_t>(w),
                                static_cast<std::uint16_t>(rows), ~0u);
    xcb_get_image_reply_t* r = xcb_get_image_reply(c, cookie, nullptr);
    if (!r) return false;
    if (static_cast<std::size_t>(xcb_get_image_data_length(r)) < srcStride * static_cast<std::size_t>(rows)) {
      std::free(r);
      return false;
    }
    convertRows(s, xcb_get_image_data(r), srcStride, w, rows, dst + done * stride, stride);
    std::free(r);
    done += rows;
  }
  return true;
}

XkbConnection ConnectWithXkb(const std::string& displayName) {
  XkbConnection c;
  c.conn = xcb_connect(displayName.c_str(), nullptr);
  if (xcb_connection_has_error(c.conn)) {
    xcb_disconnect(c.conn);
    throw EPxPlatformError("Cannot connect to the X11 display \"" + displayName + "\"");
  }
  if (!xkb_x11_setup_xkb_extension(c.conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &c.xkbEvent, nullptr)) {
    xcb_disconnect(c.conn);
    throw EPxPlatformError("The X11 display \"" + displayName + "\" has no XKEYBOARD extension");
  }
  const std::uint16_t which = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  xcb_xkb_select_events(c.conn, XCB_XKB_ID_USE_CORE_KBD, which, 0, which, 0xFFFF, 0xFFFF, nullptr);
  return c;
}

}  // namespace px::platform::x11
