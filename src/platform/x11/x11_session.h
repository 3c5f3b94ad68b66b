// The X11 desktop session shared by the XCB backends: one connection to the display, the
// extensions found on it, and a shared-memory segment helper.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/desktop_session.h"

namespace px::platform::x11 {

class X11Session final : public DesktopSession {
 public:
  // Throws EPxPlatformError (see DesktopSession::Create).
  explicit X11Session(const std::string& displayName);
  ~X11Session() override;

  const std::string& DisplayName() const override { return FDisplayName; }

  xcb_connection_t* conn() const { return FConn; }
  xcb_screen_t* screen() const { return FScreen; }
  xcb_window_t root() const { return FScreen->root; }
  bool connected() const { return xcb_connection_has_error(FConn) == 0; }

  bool hasShm() const { return FHasShm; }
  bool hasDamage() const { return FHasDamage; }
  bool hasXfixes() const { return FHasXfixes; }
  bool hasXtest() const { return FHasXtest; }

  // Bits per pixel of the root window's depth in screen memory.
  int rootBitsPerPixel() const { return FRootBpp; }
  // Channel masks of the root visual (for converting 16-bit screens).
  std::uint32_t redMask() const { return FRedMask; }
  std::uint32_t greenMask() const { return FGreenMask; }
  std::uint32_t blueMask() const { return FBlueMask; }

  xcb_atom_t atom(const char* name, bool onlyIfExists = false);

  // Resolves the display name the way Xlib/XCB would (DISPLAY when empty).
  static std::string ResolveDisplayName(const std::string& displayName);

 private:
  std::string FDisplayName;
  xcb_connection_t* FConn = nullptr;
  xcb_screen_t* FScreen = nullptr;
  bool FHasShm = false, FHasDamage = false, FHasXfixes = false, FHasXtest = false;
  int FRootBpp = 32;
  std::uint32_t FRedMask = 0xFF0000, FGreenMask = 0xFF00, FBlueMask = 0xFF;
};

// An own connection to displayName with XKB set up and keymap changes selected, for the
// facilities that follow the keymap (its events are theirs to read). Throws EPxPlatformError.
struct XkbConnection {
  xcb_connection_t* conn = nullptr;
  std::uint8_t xkbEvent = 0;  // first event code of the XKEYBOARD extension
};
XkbConnection ConnectWithXkb(const std::string& displayName);

// The backends' view of a session handed to Create().
std::shared_ptr<X11Session> AsX11(const std::shared_ptr<DesktopSession>& session);

// A shared-memory segment attached to the X server; size 0 when shared memory is not usable
// (remote display, no extension), in which case callers fall back to plain requests.
class ShmSegment {
 public:
  ShmSegment(xcb_connection_t* conn, bool serverHasShm) : FConn(conn), FUsable(serverHasShm) {}
  ~ShmSegment() { release(); }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  // Makes sure at least bytes are available; false when shared memory cannot be used.
  bool reserve(std::size_t bytes);
  std::uint8_t* data() const { return FData; }
  std::uint32_t seg() const { return FSeg; }
  std::size_t size() const { return FSize; }

 private:
  void release();
  xcb_connection_t* FConn;
  bool FUsable;
  std::uint8_t* FData = nullptr;
  std::uint32_t FSeg = 0;
  std::size_t FSize = 0;
};

// Reads rect of drawable as 32-bit 0x00RRGGBB words into dst (stride bytes per row),
// through shm when given one that fits, else with a plain request. bpp/masks describe the
// drawable's pixels; 32 is copied as is, 16 is widened.
bool ReadPixels(X11Session& session, xcb_drawable_t drawable, int x, int y, int w, int h,
                ShmSegment* shm, std::uint8_t* dst, std::size_t stride);

}  // namespace px::platform::x11
