/*
 * Test helpers for X11 code: XvfbServer starts a virtual X server as a child process and learns
 * its display number through a pipe, and TestXClient connects to that display over XCB to draw
 * into or read back the root window, create a focused input window, move the pointer, set named
 * cursors and look up key mappings. Events that a wait does not match are kept in FPending, so
 * later waits still see them in arrival order. Sync makes a round trip so everything sent before
 * it has been processed, and most drawing helpers call it before returning. WaitUntil and ShellOn
 * serve tests that poll a condition or run shell commands against the display.
 */
#include "x11_test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xfixes.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace px::test {

// Polls every 5 ms and tests the condition once more at the deadline, so a condition that became
// true during the last sleep still counts; a zero timeout checks it twice.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(5ms);
  }
}

// ---- Xvfb ----------------------------------------------------------------------------------

XvfbServer::XvfbServer(int width, int height, int depth, std::vector<std::string> extraArgs)
    : FWidth(width), FHeight(height) {
  // Xvfb writes its display number to the write end given with -displayfd.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  const std::string fdArg = std::to_string(fds[1]);
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    close(fds[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // -nolisten tcp keeps the server to local connections; -noreset keeps it from resetting when
    // its last client disconnects, so tests can connect one after another.
    std::vector<const char*> argv{"Xvfb", "-displayfd", fdArg.c_str(), "-screen", "0", screen.c_str(),
                                  "-nolisten", "tcp", "-noreset"};
    for (const std::string& a : extraArgs) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execvp("Xvfb", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once Xvfb exits or closes its end, ending
  // the wait early instead of after 20 seconds.
  close(fds[1]);
  // The server writes its display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // The 100 ms poll timeout lets the loop recheck the deadline while the server is still
    // starting.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // No number means no usable server; the child is killed and reaped so nothing is left behind.
  if (number.empty()) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    throw std::runtime_error("Xvfb did not start (is it installed? scripts/setup installs it)");
  }
  FDisplay = ":" + number;
}

// Asks the server to end with SIGTERM, checks every 10 ms for up to 5 seconds, then forces it with
// SIGKILL and waits.
XvfbServer::~XvfbServer() {
  if (FPid <= 0) return;
  kill(FPid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(FPid, nullptr, WNOHANG) == FPid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(FPid, SIGKILL);
  waitpid(FPid, nullptr, 0);
}

// ---- client --------------------------------------------------------------------------------

TestXClient::TestXClient(const std::string& display) {
  // xcb_connect returns a connection object even on failure, so the error has to be checked
  // explicitly.
  FConn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(FConn)) throw std::runtime_error("cannot connect to " + display);
  FScreen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
  FGc = xcb_generate_id(FConn);
  // Values follow the mask's bit order: foreground 0, then subwindow mode 0, which clips drawing
  // by child windows.
  const std::uint32_t values[] = {0, 0};
  xcb_create_gc(FConn, FGc, FScreen->root, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
  // XFixes expects its version to be queried before its other requests, such as the cursor naming
  // in SetNamedCursor; the reply itself is only freed.
  std::free(xcb_xfixes_query_version_reply(FConn, xcb_xfixes_query_version(FConn, 5, 0), nullptr));
}

TestXClient::~TestXClient() { xcb_disconnect(FConn); }

// Changes the shared GC's foreground on every call; a target of 0 draws on the root window.
void TestXClient::FillRect(int x, int y, int w, int h, std::uint32_t rgb, xcb_drawable_t target) {
  xcb_change_gc(FConn, FGc, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h)};
  xcb_poly_fill_rectangle(FConn, target ? target : FScreen->root, FGc, 1, &r);
}

// Sends at most about 60000 pixels per request: for w = 1920 a band is 31 rows, so h = 1080 takes
// 35 requests, the last with 26 rows; rgb must hold w*h pixels in row order, four bytes each.
void TestXClient::PutPixels(int x, int y, int w, int h, const std::vector<std::uint32_t>& rgb) {
  // In bands, to stay below the request size limit.
  const int band = std::max(1, 60000 / std::max(w, 1));
  for (int row = 0; row < h; row += band) {
    const int rows = std::min(band, h - row);
    xcb_put_image(FConn, XCB_IMAGE_FORMAT_Z_PIXMAP, FScreen->root, FGc, static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + row), 0,
                  24, static_cast<std::uint32_t>(w * rows * 4),
                  reinterpret_cast<const std::uint8_t*>(rgb.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w)));
  }
}

// Copies a region of the root window dy rows up or down; the uncovered source rows keep their old
// pixels.
void TestXClient::ScrollRect(int x, int y, int w, int h, int dy) {
  xcb_copy_area(FConn, FScreen->root, FScreen->root, FGc, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + dy), static_cast<std::uint16_t>(w),
                static_cast<std::uint16_t>(h));
}

// A request that needs a reply; once it arrives, the server has processed every earlier request.
void TestXClient::Sync() { std::free(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr)); }

// Reads one row per request and keeps the low 24 bits of each 32-bit pixel, returning w*h values
// in row order.
std::vector<std::uint32_t> TestXClient::ReadRoot(int x, int y, int w, int h) {
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int row = 0; row < h; ++row) {
    auto* r = xcb_get_image_reply(
        FConn,
        xcb_get_image(FConn, XCB_IMAGE_FORMAT_Z_PIXMAP, FScreen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y + row), static_cast<std::uint16_t>(w), 1, ~0u),
        nullptr);
    if (!r) throw std::runtime_error("get-image failed");
    const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(r));
    for (int i = 0; i < w; ++i) out.push_back(px[i] & 0x00FFFFFF);
    std::free(r);
  }
  return out;
}

// Override-redirect keeps a window manager from moving or decorating the window; values follow the
// mask's bit order: background, override-redirect, event mask.
xcb_window_t TestXClient::CreateInputWindow(int x, int y, int w, int h, std::uint32_t backgroundRgb) {
  const xcb_window_t win = xcb_generate_id(FConn);
  const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  const std::uint32_t values[] = {backgroundRgb, 1,
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                      XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                      XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(FConn, XCB_COPY_FROM_PARENT, win, FScreen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, FScreen->root_visual, mask, values);
  xcb_map_window(FConn, win);
  xcb_flush(FConn);
  // Structure-notify in the event mask is what delivers this MapNotify; events of other kinds stay
  // buffered for later waits.
  if (!WaitForEvent([win](const XEvent& e) { return e.type() == XCB_MAP_NOTIFY && e.as<xcb_map_notify_event_t>().window == win; }))
    throw std::runtime_error("test window was not mapped");
  // Focus is set only after the window is mapped, since the server refuses focus on a window that
  // is not viewable.
  xcb_set_input_focus(FConn, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
  Sync();
  return win;
}

// Searches the buffered events first, oldest first, then polls the connection every 2 ms;
// unmatched events are appended to FPending, and it returns nullopt on timeout or a broken
// connection.
std::optional<XEvent> TestXClient::WaitForEvent(const std::function<bool(const XEvent&)>& pred,
                                                std::chrono::milliseconds timeout) {
  for (auto it = FPending.begin(); it != FPending.end(); ++it)
    if (pred(*it)) {
      XEvent e = *it;
      FPending.erase(it);
      return e;
    }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* ev = xcb_poll_for_event(FConn);
    if (!ev) {
      if (xcb_connection_has_error(FConn)) return std::nullopt;
      std::this_thread::sleep_for(2ms);
      continue;
    }
    XEvent e;
    // Copies a fixed-size event record before freeing the library's allocation.
    std::memcpy(e.bytes, ev, sizeof e.bytes);
    std::free(ev);
    if (pred(e)) return e;
    FPending.push_back(e);
  }
  return std::nullopt;
}

// Syncs first so events caused by earlier requests have arrived, then drops both those and the
// buffered ones.
void TestXClient::DiscardEvents() {
  Sync();
  while (xcb_generic_event_t* ev = xcb_poll_for_event(FConn)) std::free(ev);
  FPending.clear();
}

// Moves the pointer to absolute root coordinates; with no source window it moves regardless of
// where the pointer is.
void TestXClient::WarpPointer(int x, int y) {
  xcb_warp_pointer(FConn, XCB_NONE, FScreen->root, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  Sync();
}

// The mask glyph is the next one after the cursor glyph in the cursor font; black foreground on
// white background. XFixes gives the cursor the name, which lets tests identify it, and the font
// is closed once the cursor exists.
void TestXClient::SetNamedCursor(xcb_window_t window, int glyph, const std::string& name) {
  const xcb_font_t font = xcb_generate_id(FConn);
  xcb_open_font(FConn, font, 6, "cursor");
  const xcb_cursor_t cursor = xcb_generate_id(FConn);
  xcb_create_glyph_cursor(FConn, cursor, font, font, static_cast<std::uint16_t>(glyph),
                          static_cast<std::uint16_t>(glyph + 1), 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
  xcb_xfixes_set_cursor_name(FConn, cursor, static_cast<std::uint16_t>(name.size()), name.c_str());
  xcb_change_window_attributes(FConn, window, XCB_CW_CURSOR, &cursor);
  xcb_close_font(FConn, font);
  Sync();
}

// Uses the second keysym column when Shift is held and that column is filled, otherwise the first;
// returns 0 when the reply fails or no keysym is set.
char32_t TestXClient::CharacterOf(std::uint8_t keycode, std::uint16_t state) {
  auto* r = xcb_get_keyboard_mapping_reply(FConn, xcb_get_keyboard_mapping(FConn, keycode, 1), nullptr);
  if (!r) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  const int n = xcb_get_keyboard_mapping_keysyms_length(r);
  const int col = (state & XCB_MOD_MASK_SHIFT) && n > 1 && syms[1] ? 1 : 0;
  const xcb_keysym_t ks = n > col ? syms[col] : 0;
  std::free(r);
  return ks ? xkb_keysym_to_utf32(ks) : 0;
}

// Fetches the whole keymap in one request and matches only the first keysym column of each
// keycode; 0 means not found, as keycodes start at 8 or above.
std::uint8_t TestXClient::KeycodeOf(std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(FConn);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto* r = xcb_get_keyboard_mapping_reply(FConn, xcb_get_keyboard_mapping(FConn, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
  if (!r) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  std::uint8_t found = 0;
  for (int k = 0; k < count && !found; ++k)
    if (syms[k * r->keysyms_per_keycode] == keysym) found = static_cast<std::uint8_t>(setup->min_keycode + k);
  std::free(r);
  return found;
}

// A linear congruential generator makes the same image for the same seed: pixels where (i / 37) %
// 3 == 0, such as i = 0..36 and 111..147, get generated values, the rest a value that changes
// every 97 pixels.
void TestXClient::DrawPattern(int w, int h, std::uint32_t seed) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  std::uint32_t s = seed;
  for (std::size_t i = 0; i < px.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    px[i] = (i / 37) % 3 == 0 ? (s >> 8) & 0xFFFFFF : ((i / 97) * 0x010203u) & 0xFFFFFF;
  }
  PutPixels(0, 0, w, h, px);
  Sync();
}

// Runs the command through the shell with DISPLAY set, discards its error output and returns its
// standard output; an empty string when popen fails.
std::string ShellOn(const std::string& display, const std::string& command) {
  const std::string full = "export DISPLAY=" + display + "; " + command + " 2>/dev/null";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace px::test
