// Change source on X11: the DAMAGE extension reports drawn rectangles of the root window;
// the frame buffer of the watched region is a shared-memory image refreshed in bands of the
// damaged rows.
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/change_source.h"
#include "platform/x11/x11_session.h"

namespace px::platform {

bool ChangeSource::Installed(DesktopSession& session) {
  auto* s = dynamic_cast<x11::X11Session*>(&session);
  return s && s->hasDamage();
}

namespace {

class ChangeSourceX11 final : public ChangeSource {
 public:
  explicit ChangeSourceX11(std::shared_ptr<x11::X11Session> s) : FS(std::move(s)), FShm(FS->conn(), FS->hasShm()) {}
  ~ChangeSourceX11() override { Detach(); }

  bool Attach(const TPxRect& region) override {
    Detach();
    if (!FS->hasDamage() || region.empty()) return false;
    xcb_connection_t* c = FS->conn();
    FRegion = region;
    FStride = static_cast<std::size_t>(region.width) * 4;
    const std::size_t bytes = FStride * static_cast<std::size_t>(region.height);
    // Frame buffer rows sit in the shm segment when the server shares memory with us, so a
    // band of rows arrives in place; otherwise in our own memory.
    FInShm = FS->rootBitsPerPixel() == 32 && FShm.reserve(bytes);
    if (!FInShm) FBuffer.assign(bytes, 0);
    FDamage = xcb_generate_id(c);
    if (xcb_generic_error_t* e = xcb_request_check(
            c, xcb_damage_create_checked(c, FDamage, FS->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
      std::free(e);
      FDamage = 0;
      return false;
    }
    FXRegion = xcb_generate_id(c);
    xcb_xfixes_create_region(c, FXRegion, 0, nullptr);
    FAttached = true;
    FNeedAll = true;
    return true;
  }

  void Detach() override {
    if (!FAttached) return;
    xcb_connection_t* c = FS->conn();
    xcb_damage_destroy(c, FDamage);
    xcb_xfixes_destroy_region(c, FXRegion);
    xcb_flush(c);
    drainEvents();
    FAttached = false;
    FBuffer.clear();
  }

  bool Attached() const override { return FAttached; }

  bool FetchChanges(std::vector<TPxRect>& changes) override {
    changes.clear();
    if (!FAttached || !FS->connected()) return false;
    xcb_connection_t* c = FS->conn();
    drainEvents();
    // Taking the damage before reading pixels: anything drawn after this point is reported
    // again next time, so nothing is lost between the two.
    xcb_damage_subtract(c, FDamage, XCB_NONE, FXRegion);
    xcb_xfixes_fetch_region_reply_t* r =
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, FXRegion), nullptr);
    if (!r) return false;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r);
    const int n = xcb_xfixes_fetch_region_rectangles_length(r);
    for (int i = 0; i < n; ++i) {
      const TPxRect rc = TPxRect{rects[i].x, rects[i].y, rects[i].width, rects[i].height}.intersect(FRegion);
      if (!rc.empty()) changes.push_back({rc.left - FRegion.left, rc.top - FRegion.top, rc.width, rc.height});
    }
    std::free(r);
    if (FNeedAll) return RefreshAll();
    return refreshRows(changes);
  }

  bool RefreshAll() override {
    if (!FAttached) return false;
    FNeedAll = false;
    return readBand(0, FRegion.height);
  }

  int BitsPerPixel() const override { return 32; }
  const TPxRect& Region() const override { return FRegion; }
  const std::uint8_t* Row(int y) const override {
    if (!FAttached || y < 0 || y >= FRegion.height) return nullptr;
    return (FInShm ? FShm.data() : FBuffer.data()) + static_cast<std::size_t>(y) * FStride;
  }

 private:
  void drainEvents() {
    // DamageNotify events only say "something changed"; the region is what counts.
    while (xcb_generic_event_t* e = xcb_poll_for_event(FS->conn())) std::free(e);
  }

  bool refreshRows(const std::vector<TPxRect>& changes) {
    FBands.clear();
    for (const TPxRect& r : changes) FBands.push_back({r.top, r.bottom()});
    std::sort(FBands.begin(), FBands.end());
    bool ok = true;
    for (std::size_t i = 0; i < FBands.size();) {
      int y1 = FBands[i].first, y2 = FBands[i].second;
      std::size_t j = i + 1;
      for (; j < FBands.size() && FBands[j].first <= y2; ++j) y2 = std::max(y2, FBands[j].second);
      ok = readBand(y1, y2) && ok;
      i = j;
    }
    return ok;
  }

  bool readBand(int y1, int y2) {
    if (y2 <= y1) return true;
    xcb_connection_t* c = FS->conn();
    if (FInShm) {
      auto cookie = xcb_shm_get_image(c, FS->root(), static_cast<std::int16_t>(FRegion.left),
                                      static_cast<std::int16_t>(FRegion.top + y1),
                                      static_cast<std::uint16_t>(FRegion.width), static_cast<std::uint16_t>(y2 - y1),
                                      ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, FShm.seg(),
                                      static_cast<std::uint32_t>(static_cast<std::size_t>(y1) * FStride));
      xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(c, cookie, nullptr);
      std::free(r);
      return r != nullptr;
    }
    return x11::ReadPixels(*FS, FS->root(), FRegion.left, FRegion.top + y1, FRegion.width, y2 - y1, nullptr,
                           FBuffer.data() + static_cast<std::size_t>(y1) * FStride, FStride);
  }

  std::shared_ptr<x11::X11Session> FS;
  x11::ShmSegment FShm;
  std::vector<std::uint8_t> FBuffer;
  std::vector<std::pair<int, int>> FBands;
  TPxRect FRegion;
  std::size_t FStride = 0;
  bool FInShm = false, FAttached = false, FNeedAll = false;
  xcb_damage_damage_t FDamage = 0;
  xcb_xfixes_region_t FXRegion = 0;
};

}  // namespace

std::unique_ptr<ChangeSource> ChangeSource::Create(std::shared_ptr<DesktopSession> session) {
  return std::make_unique<ChangeSourceX11>(x11::AsX11(session));
}

}  // namespace px::platform
