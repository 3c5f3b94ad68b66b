// Screen source on X11: shared-memory get-image of the root window, plain get-image when
// shared memory is not available (a remote display); DAMAGE tells which rows were drawn.
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/screen_source.h"
#include "platform/x11/x11_session.h"

namespace px::platform {
namespace {

class ScreenSourceX11 final : public ScreenSource {
 public:
  explicit ScreenSourceX11(std::shared_ptr<x11::X11Session> s) : FS(std::move(s)), FShm(FS->conn(), FS->hasShm()) {}
  ~ScreenSourceX11() override {
    if (!FDamage || !FS->connected()) return;
    xcb_connection_t* c = FS->conn();
    if (FAskedRegion) xcb_discard_reply(c, FAskedRegion->sequence);
    xcb_damage_destroy(c, FDamage);
    xcb_xfixes_destroy_region(c, FXRegion);
    xcb_flush(c);
  }

  TPxScreenGeometry Geometry() override {
    TPxScreenGeometry g;
    g.bitsPerPixel = FS->rootBitsPerPixel();
    xcb_connection_t* c = FS->conn();
    const xcb_get_geometry_cookie_t asked = xcb_get_geometry(c, FS->root());
    // A grab asks for the size and then for the drawn rows: one round trip serves both.
    if (FDamage && !FAskedRegion && FS->connected()) FAskedRegion = askDrawnRegion();
    xcb_get_geometry_reply_t* r = xcb_get_geometry_reply(c, asked, nullptr);
    if (r) {
      // The root window spans every monitor; it is both the screen and the virtual desktop.
      g.screen = {0, 0, r->width, r->height};
      std::free(r);
    }
    g.virtualDesktop = g.screen;
    return g;
  }

  bool DrawnRows(std::vector<TPxRowSpan>& bands) override {
    bands.clear();
    if (FWatchFailed || !FS->hasDamage() || !FS->connected()) return false;
    xcb_connection_t* c = FS->conn();
    if (!FDamage) {
      FDamage = xcb_generate_id(c);
      if (xcb_generic_error_t* e = xcb_request_check(
              c, xcb_damage_create_checked(c, FDamage, FS->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
        std::free(e);
        FDamage = 0;
        FWatchFailed = true;
        return false;
      }
      FXRegion = xcb_generate_id(c);
      xcb_xfixes_create_region(c, FXRegion, 0, nullptr);
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
      FNoticeType = ext && ext->present ? ext->first_event + XCB_DAMAGE_NOTIFY : -1;
      return false;  // what was drawn before the watch began is unknown
    }
    // The notices only say "something changed"; the region is what counts.
    takeNotices();
    // Asked already by Geometry, or now. Taken earlier or not, whatever was drawn since the
    // damage was subtracted is still in it and shows up next time.
    const xcb_xfixes_fetch_region_cookie_t asked = FAskedRegion ? *FAskedRegion : askDrawnRegion();
    FAskedRegion.reset();
    xcb_xfixes_fetch_region_reply_t* r = xcb_xfixes_fetch_region_reply(c, asked, nullptr);
    if (!r) return false;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r);
    const int n = xcb_xfixes_fetch_region_rectangles_length(r);
    for (int i = 0; i < n; ++i) {
      if (rects[i].width == 0 || rects[i].height == 0) continue;
      bands.push_back({rects[i].y, rects[i].y + static_cast<int>(rects[i].height)});
    }
    std::free(r);
    MergeRowSpans(bands, 0);
    return true;
  }

  bool MayHaveDrawn() override {
    if (!FDamage || FNoticeType < 0 || FAskedRegion || !FS->connected())
      return true;
    takeNotices();
    return FNoticed;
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
  // Takes the drawn region out of the damage and asks for it. The region is empty from then
  // on, so the next drawing sends a notice (reported at the non-empty level).
  xcb_xfixes_fetch_region_cookie_t askDrawnRegion() {
    xcb_connection_t* c = FS->conn();
    takeNotices();
    FNoticed = false;
    xcb_damage_subtract(c, FDamage, XCB_NONE, FXRegion);
    return xcb_xfixes_fetch_region(c, FXRegion);
  }

  // Reads the events that arrived (no round trip); a damage notice means rows were drawn.
  void takeNotices() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(FS->conn())) {
      if ((e->response_type & 0x7F) == FNoticeType)
        FNoticed = true;
      std::free(e);
    }
  }

  std::shared_ptr<x11::X11Session> FS;
  x11::ShmSegment FShm;
  std::vector<std::uint8_t> FBuffer;
  xcb_damage_damage_t FDamage = 0;
  xcb_xfixes_region_t FXRegion = 0;
  std::optional<xcb_xfixes_fetch_region_cookie_t> FAskedRegion;  // its reply not read yet
  bool FWatchFailed = false;
  int FNoticeType = -1;   // the damage notice's event code, -1 = unknown
  bool FNoticed = false;  // a notice came since the region was last taken
};

}  // namespace

std::unique_ptr<ScreenSource> ScreenSource::Create(std::shared_ptr<DesktopSession> session) {
  return std::make_unique<ScreenSourceX11>(x11::AsX11(session));
}

}  // namespace px::platform
