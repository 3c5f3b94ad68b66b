// Pointer on X11: position from QueryPointer, shape from XFIXES. Shape changes arrive as
// cursor-notify events on a connection of our own, so a grab costs one round trip unless
// the shape changed.
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform_error.h"
#include "platform/pointer_source.h"
#include "platform/x11/x11_session.h"

namespace px::platform {
namespace {

class PointerSourceX11 final : public PointerSource {
 public:
  explicit PointerSourceX11(std::shared_ptr<x11::X11Session> s) : FS(std::move(s)) {
    FConn = xcb_connect(FS->DisplayName().c_str(), nullptr);
    if (xcb_connection_has_error(FConn)) {
      xcb_disconnect(FConn);
      throw EPxPlatformError("Cannot connect to the X11 display \"" + FS->DisplayName() + "\"");
    }
    if (FS->hasXfixes()) {
      free(xcb_xfixes_query_version_reply(FConn, xcb_xfixes_query_version(FConn, 5, 0), nullptr));
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(FConn, &xcb_xfixes_id);
      FEventBase = ext && ext->present ? ext->first_event : -1;
      xcb_xfixes_select_cursor_input(FConn, FS->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
      xcb_flush(FConn);
      FShapeId = 1;
    }
  }
  ~PointerSourceX11() override { xcb_disconnect(FConn); }

  TPxPointerState Query() override {
    TPxPointerState st;
    if (xcb_connection_has_error(FConn)) return st;
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(FConn, xcb_query_pointer(FConn, FS->root()), nullptr);
    // Reading the reply took in every notice sent before it: they need no read of their own.
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(FConn)) {
      if (FEventBase >= 0 && (e->response_type & 0x7F) == FEventBase + XCB_XFIXES_CURSOR_NOTIFY) {
        auto* n = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(e);
        FShapeId = (static_cast<std::uint64_t>(++FGeneration) << 32) | n->cursor_serial;
      }
      std::free(e);
    }
    if (!r) return st;
    st.visible = r->same_screen != 0;
    st.x = r->root_x;
    st.y = r->root_y;
    st.shapeId = FShapeId;
    std::free(r);
    return st;
  }

  bool Shape(TPxPointerShape& out) override {
    if (!FS->hasXfixes() || xcb_connection_has_error(FConn)) return false;
    auto* r = xcb_xfixes_get_cursor_image_and_name_reply(FConn, xcb_xfixes_get_cursor_image_and_name(FConn),
                                                         nullptr);
    if (!r) return false;
    out.name.assign(xcb_xfixes_get_cursor_image_and_name_name(r),
                    static_cast<std::size_t>(xcb_xfixes_get_cursor_image_and_name_name_length(r)));
    out.hotX = r->xhot;
    out.hotY = r->yhot;
    out.width = r->width;
    out.height = r->height;
    const std::uint32_t* px = xcb_xfixes_get_cursor_image_and_name_cursor_image(r);
    const int n = xcb_xfixes_get_cursor_image_and_name_cursor_image_length(r);
    const std::size_t want = static_cast<std::size_t>(r->width) * r->height;
    out.argb.assign(px, px + std::min<std::size_t>(want, static_cast<std::size_t>(n)));
    out.argb.resize(want, 0);
    std::free(r);
    return true;
  }

 private:
  std::shared_ptr<x11::X11Session> FS;
  xcb_connection_t* FConn = nullptr;
  int FEventBase = -1;
  std::uint32_t FGeneration = 0;
  std::uint64_t FShapeId = 0;
};

}  // namespace

std::unique_ptr<PointerSource> PointerSource::Create(std::shared_ptr<DesktopSession> session) {
  return std::make_unique<PointerSourceX11>(x11::AsX11(session));
}

}  // namespace px::platform
