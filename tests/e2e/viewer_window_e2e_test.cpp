// The remote desktop window (pexaldo-view --window) on its own Xvfb, with the real gateway and
// host: what it shows is read back from the viewer's X screen, what it sends is seen by a
// window on the host's display, and everything is driven with xdotool as a person would.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QImage>
#include <cmath>
#include <sstream>

#include "clientlib/client_setup.h"
#include "clientlib/rem_funcs.h"
#include "gateway/gate_client.h"
#include "gateway/pmodule.h"
#include "session_harness.h"
#include "x11_test_env.h"

namespace px::e2e {
namespace {

using test::ShellOn;
using test::TestXClient;
using test::XEvent;
using test::XvfbServer;

constexpr char kHostId[] = "A1B2C3D4E5F60718";
constexpr char kViewerId[] = "0123456789ABCDEF";
// The remote cursor is drawn into the picture; the host parks its pointer in this corner box,
// which comparisons leave out.
constexpr int kPointerBox = 32;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  return test::WaitUntil(cond, timeout);
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// Where the X server has the window, from xwininfo.
Geometry WindowGeometry(const std::string& display, const std::string& window) {
  std::istringstream info(ShellOn(display, "xwininfo -id " + window));
  Geometry g;
  for (std::string line; std::getline(info, line);) {
    auto value = [&](const char* key, int& out) {
      const auto at = line.find(key);
      if (at != std::string::npos)
        out = std::atoi(line.c_str() + at + std::strlen(key));
    };
    value("Absolute upper-left X:", g.x);
    value("Absolute upper-left Y:", g.y);
    value("Width:", g.width);
    value("Height:", g.height);
  }
  return g;
}

void Xdotool(const std::string& display, const std::string& args) {
  ShellOn(display, "xdotool " + args);
}

// A session under test: the host program on its display, the window on another.
class ViewerWindow : public ::testing::Test {
 protected:
  struct Window {
    ChildProcess* process = nullptr;
    std::string id;  // the X window, as pexaldo-view printed it
  };

  // The host's screen: flat runs and noise, three rectangles, the pointer in the corner box.
  static void DrawHostScreen(TestXClient& host) {
    host.DrawPattern(host.width(), host.height(), 7);
    host.FillRect(16, 16, 64, 48, 0xCC0000);
    host.FillRect(host.width() / 2, host.height() / 2, 90, 60, 0x000080);
    host.FillRect(120, 100, 20, 20, 0xCCD480);
    host.WarpPointer(host.width() - 1, host.height() - 1);
    host.Sync();
  }

  HostProcess StartHost(const XvfbServer& display) {
    return session.StartHost(display.DisplayName(), kHostId, {"--allow", SessionHarness::LoginName(kViewerId)});
  }

  Window StartWindow(long long rid, const XvfbServer& display, std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--window");
    ProcessOptions options;
    options.env.push_back("LSAN_OPTIONS=suppressions=" PEXALDO_SOURCE_DIR "/tests/e2e/qt_lsan.supp");
    ChildProcess& p = session.StartViewer(kViewerId, rid, args, display.DisplayName(), options);
    const auto line = p.WaitForLineStartingWith("window ", 60s);
    EXPECT_TRUE(line) << p.Transcript();
    return {&p, line ? line->substr(7) : std::string()};
  }

  static bool WaitPicture(Window& w) { return w.process->WaitForLineStartingWith("picture 1", 90s).has_value(); }

  SessionHarness session;
};

// ---- what the window shows ----------------------------------------------------------------

struct ViewCase {
  const char* name;
  int hostWidth, hostHeight;
  int screenWidth, screenHeight;
  Geometry expected;  // the window after the first picture
  bool oneToOne;      // the picture is shown pixel for pixel, else scaled to the window
};

void PrintTo(const ViewCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowView : public ViewerWindow, public ::testing::WithParamInterface<ViewCase> {};

// Peak signal-to-noise ratio of the shown picture against the reference, outside the scaled
// pointer box.
double Psnr(const std::vector<std::uint32_t>& shown, const QImage& reference, int box) {
  double sum = 0, n = 0;
  for (int y = 0; y < reference.height(); ++y) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(reference.constScanLine(y));
    for (int x = 0; x < reference.width(); ++x) {
      if (x >= reference.width() - box && y >= reference.height() - box)
        continue;
      const std::uint32_t a = shown[static_cast<std::size_t>(y) * reference.width() + x], b = line[x];
      for (int shift : {0, 8, 16}) {
        const double d = double((a >> shift) & 0xFF) - double((b >> shift) & 0xFF);
        sum += d * d;
        n += 1;
      }
    }
  }
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / sum);
}

TEST_P(WindowView, FirstPictureSizesTheWindowAndShowsTheHostScreen) {
  const ViewCase& c = GetParam();
  XvfbServer hostX(c.hostWidth, c.hostHeight), viewX(c.screenWidth, c.screenHeight);
  TestXClient host(hostX.DisplayName()), viewer(viewX.DisplayName());
  DrawHostScreen(host);
  const HostProcess h = StartHost(hostX);
  Window w = StartWindow(h.rid, viewX);
  ASSERT_TRUE(WaitPicture(w)) << w.process->Transcript() << h.process->Transcript();

  Geometry g;
  ASSERT_TRUE(Eventually([&] { return (g = WindowGeometry(viewX.DisplayName(), w.id)) == c.expected; }, 30s))
      << "window at " << g << ", expected " << c.expected;

  const std::vector<std::uint32_t> screen = host.ReadRoot(0, 0, c.hostWidth, c.hostHeight);
  std::vector<std::uint32_t> shown;
  if (c.oneToOne) {
    std::size_t differ = 0;
    // Block copy may send the first picture in passes: wait for the complete one.
    const bool same = Eventually(
        [&] {
          shown = viewer.ReadRoot(g.x, g.y, c.hostWidth, c.hostHeight);
          differ = 0;
          for (std::size_t i = 0; i < screen.size(); ++i) {
            const int x = int(i % c.hostWidth), y = int(i / c.hostWidth);
            if (x >= c.hostWidth - kPointerBox && y >= c.hostHeight - kPointerBox)
              continue;
            differ += shown[i] != screen[i];
          }
          return differ == 0;
        },
        60s);
    EXPECT_TRUE(same) << differ << " pixels differ from the host's screen";
  } else {
    // The window shrinks with the toolkit's area-averaging filter; the reference is the host's
    // screen shrunk by the same filter on its own. Above 40 dB no edge or colour of the test
    // pattern is lost; a nearest-pixel shrink of this noisy pattern stays under 20 dB.
    QImage hostImage(c.hostWidth, c.hostHeight, QImage::Format_RGB32);
    for (int y = 0; y < c.hostHeight; ++y)
      std::memcpy(hostImage.scanLine(y), &screen[static_cast<std::size_t>(y) * c.hostWidth], c.hostWidth * 4);
    const QImage reference = hostImage.scaled(g.width, g.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_RGB32);
    const int box = int(std::ceil(kPointerBox * double(g.width) / c.hostWidth)) + 2;
    double psnr = 0;
    const bool close = Eventually(
        [&] {
          shown = viewer.ReadRoot(g.x, g.y, g.width, g.height);
          for (auto& p : shown)
            p |= 0xFF000000u;
          return (psnr = Psnr(shown, reference, box)) >= 40.0;
        },
        60s);
    EXPECT_TRUE(close) << "PSNR " << psnr << " dB";
    RecordProperty("scaled_psnr_db", std::to_string(psnr));
  }
  EXPECT_EQ(w.process->Stop(), 0) << w.process->Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes,
    WindowView,
    ::testing::Values(ViewCase{"SmallerHostCentredOneToOne", 320, 240, 640, 480, {160, 120, 320, 240}, true},
                      ViewCase{"LargerHostMaximisedAndScaled", 640, 480, 400, 300, {0, 0, 400, 300}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- input ----------------------------------------------------------------------------------

constexpr int kHostW = 320, kHostH = 240, kScreenW = 640, kScreenH = 480;
const Geometry kWindowed{(kScreenW - kHostW) / 2, (kScreenH - kHostH) / 2, kHostW, kHostH};
const Geometry kFullScreen{0, 0, kScreenW, kScreenH};

bool IsKeyPress(const XEvent& e) {
  return e.type() == XCB_KEY_PRESS;
}

// The characters of the next key presses the host window receives, up to n or a pause.
std::string Typed(TestXClient& host, std::size_t n) {
  std::string typed;
  while (typed.size() < n) {
    const auto key = host.WaitForEvent(IsKeyPress, 30s);
    if (!key)
      break;
    const auto& k = key->as<xcb_key_press_event_t>();
    if (const char32_t c = host.CharacterOf(k.detail, k.state))
      typed.push_back(static_cast<char>(c));
  }
  return typed;
}

TEST_F(ViewerWindow, ClickAndTypedTextReachTheHostAndWindowsKeyShortcutsStayLocal) {
  XvfbServer hostX(kHostW, kHostH), viewX(kScreenW, kScreenH);
  TestXClient host(hostX.DisplayName());
  const xcb_window_t target = host.CreateInputWindow(40, 40, 200, 120, 0x4080C0);
  host.DiscardEvents();
  const HostProcess h = StartHost(hostX);
  Window w = StartWindow(h.rid, viewX);
  ASSERT_TRUE(WaitPicture(w)) << w.process->Transcript() << h.process->Transcript();
  ASSERT_TRUE(Eventually([&] { return WindowGeometry(viewX.DisplayName(), w.id) == kWindowed; }, 30s));

  const std::string v = viewX.DisplayName();
  Xdotool(v, "mousemove " + std::to_string(kWindowed.x + 100) + " " + std::to_string(kWindowed.y + 80) + " click 1");
  const auto click = host.WaitForEvent([](const XEvent& e) { return e.type() == XCB_BUTTON_PRESS; }, 60s);
  ASSERT_TRUE(click) << w.process->Transcript() << h.process->Transcript();
  const auto& press = click->as<xcb_button_press_event_t>();
  EXPECT_EQ(press.event, target);
  EXPECT_EQ(press.detail, 1);
  EXPECT_EQ(press.event_x, 60);
  EXPECT_EQ(press.event_y, 40);

  Xdotool(v, "type --delay 30 'Hello, e2e!'");
  EXPECT_EQ(Typed(host, 11), "Hello, e2e!");

  // Windows+W: 1:1 full screen; Windows+S: scaled, windowed again (the host's screen fits).
  Xdotool(v, "key super+w");
  Geometry g;
  EXPECT_TRUE(Eventually([&] { return (g = WindowGeometry(v, w.id)) == kFullScreen; }, 20s)) << g;
  Xdotool(v, "key super+s");
  EXPECT_TRUE(Eventually([&] { return (g = WindowGeometry(v, w.id)) == kWindowed; }, 20s)) << g;
  // Neither shortcut reached the host: the next key it sees is the one typed after them.
  Xdotool(v, "type x");
  EXPECT_EQ(Typed(host, 1), "x");
  EXPECT_EQ(w.process->Stop(), 0) << w.process->Transcript();
}

TEST_F(ViewerWindow, LosingFocusReleasesAHeldKeyOnTheHost) {
  XvfbServer hostX(kHostW, kHostH), viewX(kScreenW, kScreenH);
  TestXClient host(hostX.DisplayName()), viewer(viewX.DisplayName());
  host.CreateInputWindow(0, 0, kHostW, kHostH, 0x204060);
  host.DiscardEvents();
  const HostProcess h = StartHost(hostX);
  Window w = StartWindow(h.rid, viewX);
  ASSERT_TRUE(WaitPicture(w)) << w.process->Transcript();
  ASSERT_TRUE(Eventually([&] { return WindowGeometry(viewX.DisplayName(), w.id) == kWindowed; }, 30s));

  const std::uint8_t shift = host.KeycodeOf(0xFFE1);  // Shift_L
  Xdotool(viewX.DisplayName(), "keydown shift");
  const auto down = host.WaitForEvent(
      [&](const XEvent& e) { return e.type() == XCB_KEY_PRESS && e.as<xcb_key_press_event_t>().detail == shift; }, 60s);
  ASSERT_TRUE(down) << w.process->Transcript() << h.process->Transcript();

  // Another window on the viewer's display takes the focus while Shift is still held there.
  viewer.CreateInputWindow(10, 10, 50, 50, 0xFFFFFF);
  const auto up = host.WaitForEvent(
      [&](const XEvent& e) { return e.type() == XCB_KEY_RELEASE && e.as<xcb_key_press_event_t>().detail == shift; },
      30s);
  EXPECT_TRUE(up) << w.process->Transcript();
  Xdotool(viewX.DisplayName(), "keyup shift");
  EXPECT_EQ(w.process->Stop(), 0) << w.process->Transcript();
}

TEST_F(ViewerWindow, ToolbarShowsFromTheTopLeftCornerItsRestartButtonReachesTheHostAndItHidesWhenThePointerLeaves) {
  XvfbServer hostX(kHostW, kHostH), viewX(kScreenW, kScreenH);
  TestXClient host(hostX.DisplayName()), viewer(viewX.DisplayName());
  DrawHostScreen(host);
  const HostProcess h = StartHost(hostX);
  Window w = StartWindow(h.rid, viewX);
  ASSERT_TRUE(WaitPicture(w)) << w.process->Transcript();
  ASSERT_TRUE(Eventually([&] { return WindowGeometry(viewX.DisplayName(), w.id) == kWindowed; }, 30s));

  // A box inside the toolbar (placed at 10,10), compared with the host's screen there; it keeps
  // clear of the remote cursor, which may be drawn where the pointer went (2,2).
  const std::vector<std::uint32_t> hostBox = host.ReadRoot(60, 14, 40, 20);
  auto toolbarShown = [&] { return viewer.ReadRoot(kWindowed.x + 60, kWindowed.y + 14, 40, 20) != hostBox; };
  ASSERT_TRUE(Eventually([&] { return !toolbarShown(); }, 30s)) << "the picture shows before the pointer comes";

  const std::string v = viewX.DisplayName();
  Xdotool(v, "mousemove " + std::to_string(kWindowed.x + 100) + " " + std::to_string(kWindowed.y + 100));
  Xdotool(v, "mousemove " + std::to_string(kWindowed.x + 2) + " " + std::to_string(kWindowed.y + 2));
  EXPECT_TRUE(Eventually(toolbarShown, 20s));
  // The restart button (fifth from the right edge of the right-to-left toolbar) sends its call,
  // which the host only records.
  Xdotool(v, "mousemove " + std::to_string(kWindowed.x + 243) + " " + std::to_string(kWindowed.y + 32) + " click 1");
  EXPECT_TRUE(h.process->WaitForText("asked for a restart (\"shutdown\", t=3); not done", 30s))
      << h.process->Transcript();
  Xdotool(v, "mousemove " + std::to_string(kWindowed.x + 200) + " " + std::to_string(kWindowed.y + 200));
  EXPECT_TRUE(Eventually([&] { return !toolbarShown(); }, 20s));
  EXPECT_EQ(w.process->Stop(), 0) << w.process->Transcript();
}

// ---- the end of a session -----------------------------------------------------------------

// The status shows: the window is back at 750 × 150 with the status colour and red text in it.
bool ShowsErrorStatus(TestXClient& viewer, const std::string& display, const std::string& window) {
  const Geometry g = WindowGeometry(display, window);
  if (g.width != 750 || g.height != 150)
    return false;
  // The part of the window on the screen.
  const int x1 = std::max(g.x, 0), y1 = std::max(g.y, 0);
  const int x2 = std::min(g.x + g.width, viewer.width()), y2 = std::min(g.y + g.height, viewer.height());
  if (x2 - x1 < 100 || y2 - y1 < 100)
    return false;
  const std::vector<std::uint32_t> pixels = viewer.ReadRoot(x1, y1, x2 - x1, y2 - y1);
  std::size_t status = 0, red = 0;
  for (std::uint32_t p : pixels) {
    p &= 0xFFFFFF;
    status += p == 0xCC9933;
    red += ((p >> 16) & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) < 0x60 && (p & 0xFF) < 0x60;
  }
  // The status label covers most of the window (700 of its 750 columns).
  return status > pixels.size() * 6 / 10 && red > 50;
}

TEST_F(ViewerWindow, HostClosingTheDesktopShowsTheRedStatusAndTheWindowStays) {
  XvfbServer hostX(kHostW, kHostH), viewX(kScreenW, kScreenH);
  TestXClient host(hostX.DisplayName()), viewer(viewX.DisplayName());
  DrawHostScreen(host);
  const HostProcess h = StartHost(hostX);
  Window w = StartWindow(h.rid, viewX);
  ASSERT_TRUE(WaitPicture(w)) << w.process->Transcript();
  const std::string title = std::to_string(h.rid) + " - کنترل صفحه نمایش";
  auto windowTitle = [&] {
    std::string t = ShellOn(viewX.DisplayName(), "xdotool getwindowname " + w.id);
    while (!t.empty() && t.back() == '\n')
      t.pop_back();
    return t;
  };
  EXPECT_TRUE(Eventually([&] { return windowTitle() == title; }, 10s)) << windowTitle();
  EXPECT_EQ(h.process->Stop(), 0) << h.process->Transcript();
  EXPECT_TRUE(Eventually([&] { return ShowsErrorStatus(viewer, viewX.DisplayName(), w.id); }, 60s))
      << w.process->Transcript();
  EXPECT_EQ(windowTitle(), title + " - توسط میزبان بسته شد");
  EXPECT_FALSE(w.process->Exited()) << w.process->Transcript();
  EXPECT_EQ(w.process->Stop(), 0) << w.process->Transcript();
}

// A host that speaks the protocol but sends pictures the viewer cannot take.
class BadHostModule : public TPxPModule {
 public:
  explicit BadHostModule(std::string screen) : screen_(std::move(screen)) {}
  ~BadHostModule() override { setClient(nullptr); }
  void DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) override {
    TPxPModule::DoDataFromUser(sender, user, msg);
    if (msg.FunctionName() != u"desk" || msg.FieldCount() != 0)
      return;
    if (TAbsGateClient* c = Client())
      c->AddUserToMyGroup(sender, user, u"idesk");
    std::lock_guard lock(mu_);
    viewer_ = user;
  }
  // Sends the bad picture to the viewer that asked, if one did.
  void SendPicture() {
    PxText to;
    {
      std::lock_guard lock(mu_);
      to = viewer_;
    }
    TAbsGateClient* c = Client();
    if (to.empty() || !c)
      return;
    auto m = std::make_unique<TPxFunctionInfo>(u"desk");
    m->setAsString(u"init", screen_);
    c->SendToUser(nullptr, to, std::move(m));
  }

 private:
  std::string screen_;
  std::mutex mu_;
  PxText viewer_;
};

struct BadDataCase {
  const char* name;
  std::string screen;
};

void PrintTo(const BadDataCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowBadHost : public ViewerWindow, public ::testing::WithParamInterface<BadDataCase> {};

TEST_P(WindowBadHost, EndsTheSessionInTheWindowWithoutACrash) {
  XvfbServer viewX(kScreenW, kScreenH);
  TestXClient viewer(viewX.DisplayName());
  BadHostModule module(GetParam().screen);
  TPxEventLoop loop;
  TPxHttpGateClient cli;
  TClientSettings settings;
  settings.GateAddr = "127.0.0.1";
  settings.GatePort = session.GatewayAddress().substr(session.GatewayAddress().rfind(':') + 1);
  settings.StoreParams = false;
  settings.GateSSL = true;
  settings.GateCAFile = px::testing::TestTls().caFile;
  ConfigureClient(cli, cfHost, kHostId, settings);
  cli.setUserVisible(true);
  cli.setUserNotify(true);
  cli.setEventSync(&loop);
  cli.setAutoSyncEvents(true);
  module.setClient(&cli);
  cli.setActive(true);
  ASSERT_TRUE(loop.runUntil([&] { return cli.Active(); }, 30s));
  TRemFuncs funcs(cli, 20s);
  const std::int32_t rid = FindRIDFor(funcs, cli.LoginUserName());
  ASSERT_GT(rid, 0);

  Window w = StartWindow(rid, viewX);
  const bool ended = loop.runUntil(
      [&] {
        module.SendPicture();
        loop.runFor(200ms);
        return ShowsErrorStatus(viewer, viewX.DisplayName(), w.id);
      },
      90s);
  EXPECT_TRUE(ended) << w.process->Transcript();
  EXPECT_FALSE(w.process->Exited()) << w.process->Transcript();
  EXPECT_EQ(w.process->Stop(), 0) << w.process->Transcript();
  module.setClient(nullptr);
  cli.setActive(false);
}

std::string TooLargePicture() {
  TPxRecord rec;
  TPxRecord* res = rec.NewRecord(u"res");
  res->setAsInteger(u"Width", 40000);
  res->setAsInteger(u"Height", 40000);
  res->setAsInteger(u"Bits", 32);
  res->setAsInteger(u"Bytes", 4);
  return rec.toCode();
}

INSTANTIATE_TEST_SUITE_P(Data,
                         WindowBadHost,
                         ::testing::Values(BadDataCase{"Undecodable", "this is not a screen update"},
                                           BadDataCase{"LargerThanTheLimits", TooLargePicture()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace px::e2e
