// Test support for anything that needs a real X display: a private Xvfb server per fixture
// and a small XCB client that draws known content, owns test windows and records the input
// events they receive.
//
//   px::test::XvfbServer server(640, 480);          // own display, torn down in the dtor
//   px::test::TestXClient client(server.DisplayName());
//   client.FillRect(0, 0, 100, 50, 0xFF0000);        // red, on the root window
//   client.Sync();
//
// Nothing here sleeps for a fixed time: waits are for a condition with a bounded timeout.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace px::test {

using namespace std::chrono_literals;

// Polls cond every few milliseconds until it holds or timeout passes; returns its last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5000ms);

// Runs a shell command with DISPLAY set to display; returns its stdout (stderr discarded).
std::string ShellOn(const std::string& display, const std::string& command);

// Xvfb on a free display number (chosen by the server itself with -displayfd), with one
// screen of width × height × depth; extraArgs go to the server as they are (for example
// {"-extension", "DAMAGE"} to run without an extension). Throws std::runtime_error when it
// cannot be started.
class XvfbServer {
 public:
  XvfbServer(int width = 640, int height = 480, int depth = 24, std::vector<std::string> extraArgs = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& DisplayName() const { return FDisplay; }  // ":N"
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }

 private:
  int FPid = -1;
  std::string FDisplay;
  int FWidth, FHeight;
};

// A copy of an X event (the first 36 bytes, enough for every core event).
struct XEvent {
  std::uint8_t bytes[36] = {};
  std::uint8_t type() const { return bytes[0] & 0x7F; }
  template <class T>
  const T& as() const { return *reinterpret_cast<const T*>(bytes); }
};

class TestXClient {
 public:
  explicit TestXClient(const std::string& display);
  ~TestXClient();
  TestXClient(const TestXClient&) = delete;
  TestXClient& operator=(const TestXClient&) = delete;

  xcb_connection_t* conn() const { return FConn; }
  xcb_window_t root() const { return FScreen->root; }
  int width() const { return FScreen->width_in_pixels; }
  int height() const { return FScreen->height_in_pixels; }

  // Drawing on the root window (what a capture sees when no window covers it). Colours are
  // 0x00RRGGBB on the 24-bit visual.
  void FillRect(int x, int y, int w, int h, std::uint32_t rgb, xcb_drawable_t target = 0);
  void PutPixels(int x, int y, int w, int h, const std::vector<std::uint32_t>& rgb);
  // Copies (x, y, w, h) to (x, y + dy) in one request, as a terminal scrolls.
  void ScrollRect(int x, int y, int w, int h, int dy);
  // Fills (0, 0, w, h) with deterministic content of flat runs and noise (so encoders meet
  // both fills and literals) and waits until the server has it.
  void DrawPattern(int w, int h, std::uint32_t seed);
  // A round trip: everything sent before has been processed by the server.
  void Sync();
  // The screen's pixels as 0x00RRGGBB, top row first.
  std::vector<std::uint32_t> ReadRoot(int x, int y, int w, int h);

  // A mapped, focused top-level window selecting key, button, motion and exposure events.
  // Returns once the server reports it mapped.
  xcb_window_t CreateInputWindow(int x, int y, int w, int h, std::uint32_t backgroundRgb);
  // The next event (for windows of this client) that pred accepts, within timeout.
  std::optional<XEvent> WaitForEvent(const std::function<bool(const XEvent&)>& pred,
                                     std::chrono::milliseconds timeout = 5000ms);
  void DiscardEvents();

  void WarpPointer(int x, int y);
  // Gives window a cursor of the core cursor font (glyph) named name (XFIXES).
  void SetNamedCursor(xcb_window_t window, int glyph, const std::string& name);
  // The character a key event stands for, read from the current keyboard mapping with
  // the event's Shift state; 0 when the key has none.
  char32_t CharacterOf(std::uint8_t keycode, std::uint16_t state);
  // The keycode carrying keysym on its first level, 0 when none.
  std::uint8_t KeycodeOf(std::uint32_t keysym);

 private:
  xcb_connection_t* FConn = nullptr;
  xcb_screen_t* FScreen = nullptr;
  xcb_gcontext_t FGc = 0;
  std::vector<XEvent> FPending;
};

}  // namespace px::test
