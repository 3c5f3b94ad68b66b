// Clipboard on X11, directly on the CLIPBOARD selection. A connection and an invisible
// window of our own, with a thread that answers other programs' requests while we own the
// selection and hands selection replies to the reading call. (Qt's clipboard would need a
// GUI application object and its event loop on the main thread, which a library driven by
// gateway threads cannot assume.)
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/clipboard.h"
#include "platform/platform_error.h"
#include "platform/x11/text_encoding.h"
#include "platform/x11/x11_session.h"

namespace px::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kReplyTimeout = 3s;                       // an owner that does not answer
constexpr std::size_t kMaxClipboardBytes = 64u << 20;    // refused beyond this, either way
constexpr unsigned kFormatText = 1, kFormatUnicodeText = 13;
constexpr const char* kUriList = "text/uri-list";

struct Offer {
  xcb_atom_t target;
  xcb_atom_t type;
  std::string data;
};

class ClipboardX11 final : public Clipboard {
 public:
  explicit ClipboardX11(std::shared_ptr<x11::X11Session> s) : FS(std::move(s)) {
    FConn = xcb_connect(FS->DisplayName().c_str(), nullptr);
    if (xcb_connection_has_error(FConn)) {
      xcb_disconnect(FConn);
      throw EPxPlatformError("Cannot connect to the X11 display \"" + FS->DisplayName() + "\" for the clipboard");
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
    FWindow = xcb_generate_id(FConn);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(FConn, XCB_COPY_FROM_PARENT, FWindow, screen->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    FClipboard = atom("CLIPBOARD");
    FTargets = atom("TARGETS");
    FTimestamp = atom("TIMESTAMP");
    FIncr = atom("INCR");
    FUtf8 = atom("UTF8_STRING");
    FTextPlainUtf8 = atom("text/plain;charset=utf-8");
    FText = atom("TEXT");
    FUriList = atom(kUriList);
    FProperty = atom("PEXALDO_CLIPBOARD");
    FWake = atom("PEXALDO_WAKE");
    xcb_flush(FConn);
    // Requests beyond this must not be sent; our offers stay below it.
    FMaxChunk = std::min<std::size_t>(kMaxClipboardBytes, std::size_t{xcb_get_maximum_request_length(FConn)} * 4 - 4096);
    FThread = std::thread([this] { eventLoop(); });
  }

  ~ClipboardX11() override {
    {
      std::lock_guard lock(FMutex);
      FStopping = true;
    }
    // A client message to our own window wakes the event thread.
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = FWindow;
    ev.type = FWake;
    xcb_send_event(FConn, 0, FWindow, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(FConn);
    if (FThread.joinable()) FThread.join();
    xcb_destroy_window(FConn, FWindow);
    xcb_disconnect(FConn);
  }

  std::vector<TPxClipboardFormat> Read() override {
    std::lock_guard call(FCallMutex);
    checkConnection();
    if (ownsClipboard()) {
      std::lock_guard lock(FMutex);
      return FOwnedFormats;
    }
    std::vector<TPxClipboardFormat> out;
    std::string targetsData;
    xcb_atom_t type = 0;
    if (!convert(FTargets, targetsData, type)) return out;  // nobody owns it: empty
    std::vector<xcb_atom_t> targets(targetsData.size() / 4);
    std::memcpy(targets.data(), targetsData.data(), targets.size() * 4);
    auto offered = [&targets](xcb_atom_t a) { return std::find(targets.begin(), targets.end(), a) != targets.end(); };

    std::u32string text;
    bool haveText = false;
    std::string data;
    for (xcb_atom_t t : {FUtf8, FTextPlainUtf8, xcb_atom_t{XCB_ATOM_STRING}}) {
      if (!offered(t) || !convert(t, data, type)) continue;
      text = t == XCB_ATOM_STRING && type == XCB_ATOM_STRING ? x11::DecodeLatin1(data) : x11::DecodeUtf8(data);
      haveText = true;
      break;
    }
    if (haveText) {
      out.push_back({"", kFormatUnicodeText, x11::EncodeUtf16Le(text) + std::string(2, '\0')});
      out.push_back({"", kFormatText, x11::EncodeCp1252(text) + std::string(1, '\0')});
    }
    if (offered(FUriList) && convert(FUriList, data, type) && !data.empty()) out.push_back({kUriList, 0, data});
    return out;
  }

  void Write(const std::vector<TPxClipboardFormat>& formats) override {
    std::lock_guard call(FCallMutex);
    checkConnection();
    std::vector<Offer> offers;
    std::vector<TPxClipboardFormat> kept;
    const TPxClipboardFormat* unicode = nullptr;
    const TPxClipboardFormat* ansi = nullptr;
    for (const TPxClipboardFormat& f : formats) {
      if (f.data.size() > FMaxChunk) continue;
      if (f.name.empty()) {
        if (f.number == kFormatUnicodeText && !unicode) unicode = &f;
        if (f.number == kFormatText && !ansi) ansi = &f;
        continue;  // other numbered formats have no X11 counterpart
      }
      const xcb_atom_t a = atom(f.name.c_str());
      if (a == XCB_ATOM_NONE || a == FTargets || a == FTimestamp) continue;
      offers.push_back({a, a, f.data});
      kept.push_back(f);
    }
    if (unicode || ansi) {
      const std::u32string text = unicode ? x11::DecodeUtf16Le(unicode->data) : x11::DecodeCp1252(ansi->data);
      const std::string utf8 = x11::EncodeUtf8(text);
      offers.push_back({FUtf8, FUtf8, utf8});
      offers.push_back({FTextPlainUtf8, FTextPlainUtf8, utf8});
      offers.push_back({XCB_ATOM_STRING, XCB_ATOM_STRING, x11::EncodeLatin1(text)});
      offers.push_back({FText, XCB_ATOM_STRING, x11::EncodeLatin1(text)});
      kept.insert(kept.begin(), {{"", kFormatUnicodeText, x11::EncodeUtf16Le(text) + std::string(2, '\0')},
                                 {"", kFormatText, x11::EncodeCp1252(text) + std::string(1, '\0')}});
    }
    if (offers.empty()) {
      {
        std::lock_guard lock(FMutex);
        FOffers.clear();
        FOwnedFormats.clear();
      }
      xcb_set_selection_owner(FConn, XCB_NONE, FClipboard, XCB_CURRENT_TIME);
      xcb_flush(FConn);
      return;
    }
    const xcb_timestamp_t now = serverTime();
    {
      std::lock_guard lock(FMutex);
      FOffers = std::move(offers);
      FOwnedFormats = std::move(kept);
      FOwnedSince = now;
    }
    xcb_set_selection_owner(FConn, FWindow, FClipboard, now);
    if (!ownsClipboard()) throw EPxPlatformError("Cannot take the X11 clipboard");
  }

 private:
  void checkConnection() {
    if (xcb_connection_has_error(FConn))
      throw EPxPlatformError("The connection to the X11 display \"" + FS->DisplayName() + "\" was lost");
  }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(FConn, xcb_intern_atom(FConn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }

  bool ownsClipboard() {
    auto* r = xcb_get_selection_owner_reply(FConn, xcb_get_selection_owner(FConn, FClipboard), nullptr);
    const bool mine = r && r->owner == FWindow;
    std::free(r);
    return mine;
  }

  // A server timestamp: the time of a property change on our window.
  xcb_timestamp_t serverTime() {
    {
      std::lock_guard lock(FMutex);
      FEvents.clear();
    }
    const xcb_atom_t stamp = FWake;
    xcb_change_property(FConn, XCB_PROP_MODE_APPEND, FWindow, stamp, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(FConn);
    xcb_timestamp_t t = XCB_CURRENT_TIME;
    waitFor([&](const xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
      auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
      if (p->atom != stamp) return false;
      t = p->time;
      return true;
    });
    return t;
  }

  // Waits for an event the thread queued that pred accepts; false on timeout.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kReplyTimeout) {
    std::unique_lock lock(FMutex);
    for (;;) {
      for (auto it = FEvents.begin(); it != FEvents.end(); ++it)
        if (pred(reinterpret_cast<const xcb_generic_event_t*>(it->data()))) {
          FEvents.erase(it);
          return true;
        }
      if (FCond.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }

  // Reads a whole property of our window and deletes it; false when it is missing.
  bool takeProperty(std::string& data, xcb_atom_t& type) {
    data.clear();
    std::uint32_t offset = 0;
    for (;;) {
      auto* r = xcb_get_property_reply(FConn, xcb_get_property(FConn, 0, FWindow, FProperty, XCB_GET_PROPERTY_TYPE_ANY,
                                                               offset, 1 << 20),
                                       nullptr);
      if (!r) return false;
      if (r->type == XCB_ATOM_NONE) {
        std::free(r);
        return false;
      }
      type = r->type;
      const int len = xcb_get_property_value_length(r);
      if (data.size() + static_cast<std::size_t>(len) > kMaxClipboardBytes) {
        std::free(r);
        xcb_delete_property(FConn, FWindow, FProperty);
        return false;
      }
      data.append(static_cast<const char*>(xcb_get_property_value(r)), static_cast<std::size_t>(len));
      offset += static_cast<std::uint32_t>(len / 4);
      const bool more = r->bytes_after > 0;
      std::free(r);
      if (!more) break;
    }
    xcb_delete_property(FConn, FWindow, FProperty);
    xcb_flush(FConn);
    return true;
  }

  // Asks the owner for target; false when there is no owner, it refuses or does not answer.
  bool convert(xcb_atom_t target, std::string& data, xcb_atom_t& type) {
    {
      std::lock_guard lock(FMutex);
      FEvents.clear();
    }
    xcb_delete_property(FConn, FWindow, FProperty);
    xcb_convert_selection(FConn, FWindow, FClipboard, target, FProperty, XCB_CURRENT_TIME);
    xcb_flush(FConn);
    bool refused = false;
    const bool answered = waitFor([&](const xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
      if (n->selection != FClipboard || n->target != target) return false;
      refused = n->property == XCB_NONE;
      return true;
    });
    if (!answered) {
      // No owner at all reads as an empty clipboard; a silent owner is an error.
      auto* r = xcb_get_selection_owner_reply(FConn, xcb_get_selection_owner(FConn, FClipboard), nullptr);
      const bool owned = r && r->owner != XCB_NONE;
      std::free(r);
      if (owned) throw EPxPlatformError("The program that owns the clipboard does not answer");
      return false;
    }
    if (refused) return false;
    if (!takeProperty(data, type)) return false;
    if (type != FIncr) return true;
    // Incremental transfer: the owner writes chunks; each deletion asks for the next one,
    // and an empty chunk ends it.
    std::string chunk;
    data.clear();
    for (;;) {
      const bool got = waitFor([&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        return p->atom == FProperty && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!got) throw EPxPlatformError("The clipboard transfer stalled");
      if (!takeProperty(chunk, type)) continue;
      if (chunk.empty()) return true;
      if (data.size() + chunk.size() > kMaxClipboardBytes) throw EPxPlatformError("The clipboard content is too large");
      data += chunk;
    }
  }

  void serve(const xcb_selection_request_event_t& req) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = XCB_NONE;
    const xcb_atom_t prop = req.property == XCB_NONE ? req.target : req.property;
    {
      std::lock_guard lock(FMutex);
      if (req.selection == FClipboard && !FOffers.empty()) {
        if (req.target == FTargets) {
          std::vector<xcb_atom_t> list{FTargets, FTimestamp};
          for (const Offer& o : FOffers) list.push_back(o.target);
          xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_ATOM, 32,
                              static_cast<std::uint32_t>(list.size()), list.data());
          n.property = prop;
        } else if (req.target == FTimestamp) {
          xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_INTEGER, 32, 1, &FOwnedSince);
          n.property = prop;
        } else {
          for (const Offer& o : FOffers)
            if (o.target == req.target) {
              xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, req.requestor, prop, o.type, 8,
                                  static_cast<std::uint32_t>(o.data.size()), o.data.data());
              n.property = prop;
              break;
            }
        }
      }
    }
    xcb_send_event(FConn, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(FConn);
  }

  void eventLoop() {
    while (xcb_generic_event_t* e = xcb_wait_for_event(FConn)) {
      const std::uint8_t type = e->response_type & 0x7F;
      if (type == XCB_CLIENT_MESSAGE) {
        std::free(e);
        std::lock_guard lock(FMutex);
        if (FStopping) return;
        continue;
      }
      if (type == XCB_SELECTION_REQUEST) {
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(e));
      } else if (type == XCB_SELECTION_CLEAR) {
        std::lock_guard lock(FMutex);
        FOffers.clear();
        FOwnedFormats.clear();
      } else if (type == XCB_SELECTION_NOTIFY || type == XCB_PROPERTY_NOTIFY) {
        std::lock_guard lock(FMutex);
        FEvents.emplace_back(reinterpret_cast<const char*>(e), reinterpret_cast<const char*>(e) + sizeof(xcb_generic_event_t));
        if (FEvents.size() > 1024) FEvents.pop_front();
        FCond.notify_all();
      }
      std::free(e);
    }
  }

  std::shared_ptr<x11::X11Session> FS;
  xcb_connection_t* FConn = nullptr;
  xcb_window_t FWindow = 0;
  xcb_atom_t FClipboard = 0, FTargets = 0, FTimestamp = 0, FIncr = 0, FUtf8 = 0, FTextPlainUtf8 = 0, FText = 0,
             FUriList = 0, FProperty = 0, FWake = 0;
  std::size_t FMaxChunk = 0;

  std::mutex FCallMutex;  // one Read or Write at a time
  std::mutex FMutex;      // guards everything below, shared with the event thread
  std::condition_variable FCond;
  std::deque<std::string> FEvents;  // selection and property notifications for the caller
  std::vector<Offer> FOffers;
  std::vector<TPxClipboardFormat> FOwnedFormats;
  xcb_timestamp_t FOwnedSince = 0;
  bool FStopping = false;
  std::thread FThread;
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::Create(std::shared_ptr<DesktopSession> session) {
  return std::make_unique<ClipboardX11>(x11::AsX11(session));
}

}  // namespace px::platform
