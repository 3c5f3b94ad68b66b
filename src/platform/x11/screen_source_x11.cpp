// Screen source on X11: shared-memory get-image of the root window, plain get-image when
// shared memory is not available (a remote display).
#include <xcb/shm.h>

#include <cstdlib>
#include <vector>

#include "platform/screen_source.h"
#include "platform/x11/x11_session.h"

namespace px::platform {
namespace {

class ScreenSourceX11 final : public ScreenSource {
 public:
  explicit ScreenSourceX11(std::shared_ptr<x11::X11Session> s) : FS(std::move(s)), FShm(FS->conn(), FS->hasShm()) {}

  TPxScreenGeometry Geometry() override {
    TPxScreenGeometry g;
    g.bitsPerPixel = FS->rootBitsPerPixel();
    xcb_connection_t* c = FS->conn();
    xcb_get_geometry_reply_t* r = xcb_get_geometry_reply(c, xcb_get_geometry(c, FS->root()), nullptr);
    if (r) {
      // The root window spans every monitor; it is both the screen and the virtual desktop.
      g.screen = {0, 0, r->width, r->height};
      std::free(r);
    }
    g.virtualDesktop = g.screen;
    return g;
  }

  bool Capture(const TPxRect& rect, TPxScreenPixels& out) override {
    if (rect.empty() || !FS->connected()) return false;
    const std::size_t stride = static_cast<std::size_t>(rect.width) * 4;
    const std::size_t bytes = stride * static_cast<std::size_t>(rect.height);
    xcb_connection_t* c = FS->conn();
    if (FS->rootBitsPerPixel() == 32 && FShm.reserve(bytes)) {
      // Zero-copy: the rows land in the segment exactly as handed out.
      auto cookie = xcb_shm_get_image(c, FS->root(), static_cast<std::int16_t>(rect.left),
                                      static_cast<std::int16_t>(rect.top), static_cast<std::uint16_t>(rect.width),
                                      static_cast<std::uint16_t>(rect.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                      FShm.seg(), 0);
      xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(c, cookie, nullptr);
      if (!r) return false;
      std::free(r);
      out = {FShm.data(), stride, rect.width, rect.height};
      return true;
    }
    if (FBuffer.size() < bytes) FBuffer.resize(bytes);
    if (!x11::ReadPixels(*FS, FS->root(), rect.left, rect.top, rect.width, rect.height, &FShm, FBuffer.data(),
                         stride))
      return false;
    out = {FBuffer.data(), stride, rect.width, rect.height};
    return true;
  }

 private:
  std::shared_ptr<x11::X11Session> FS;
  x11::ShmSegment FShm;
  std::vector<std::uint8_t> FBuffer;
};

}  // namespace

std::unique_ptr<ScreenSource> ScreenSource::Create(std::shared_ptr<DesktopSession> session) {
  return std::make_unique<ScreenSourceX11>(x11::AsX11(session));
}

}  // namespace px::platform
