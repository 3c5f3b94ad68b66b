// TPxPDesktopControlUI: screen arrival and drawing through the stored paint state, the
// control-release checks and pointer rules with a viewer control, taking control per mode,
// input mapped to host pixels and the messages that reach a real host through a real gateway.
#include "desktop/control/desktop_control_ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "../../desktop/playback/playback_test_util.h"
#include "../../gateway/gate_peer.h"
#include "desktop/playback/memory_surface.h"

namespace px::test {
namespace {

using namespace std::chrono_literals;
using platform::TPxMouseButton;

constexpr std::uint32_t kBlack = 0xFF000000u;
constexpr TPxViewerPointer kDotPointer{TPxViewerPointerKind::Dot, 0};
constexpr TPxViewerPointer kArrowPointer{TPxViewerPointerKind::Arrow, 0};

// Standard arrow (a visible shape drawn from the local cursor set) at (x, y), moved by user.
std::string CursorAt(int x, int y, const PxText& user = u"") {
  TPxRecord rec;
  rec.setAsBoolean(u"V", true);
  rec.setAsInteger(u"X", x);
  rec.setAsInteger(u"Y", y);
  rec.setAsInteger(u"C", 2);
  if (!user.empty()) rec.setAsText(u"U", user);
  return rec.toCode();
}

bool SameSurface(const MemorySurface& a, const MemorySurface& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() && a.Pixels() == b.Pixels();
}

// A viewer control whose answers the test sets.
struct TestContainer : TPxViewerContainer {
  TPxViewerPointer pointer = kArrowPointer;
  int refreshes = 0;
  bool ownerWindow = true, foreground = true, window = true, parentWindow = false, overOwn = true;
  bool inScrollBox = false;
  TPxViewerScrollBox box;

  TPxViewerPointer Pointer() const override { return pointer; }
  void setPointer(const TPxViewerPointer& p) override { pointer = p; }
  void RefreshPointerPosition() override { ++refreshes; }
  bool HasOwnerWindow() const override { return ownerWindow; }
  bool OwnerIsForeground() const override { return foreground; }
  bool IsWindow() const override { return window; }
  bool HasParentWindow() const override { return parentWindow; }
  bool PointerOverOwnWindow() const override { return overOwn; }
  bool ScrollBox(TPxViewerScrollBox& b) const override {
    b = box;
    return inScrollBox;
  }
  void setScrollPosition(int h, int v) override { box.HorzPosition = h, box.VertPosition = v; }
};

// A link registered with a module that has no gateway client: drawing and control state work,
// nothing is sent and no event runs.
struct Headless {
  TPxPDesktopControl ctl;
  TPxPDesktopControlUI ui;
  Headless() {
    ui.setUserName(u"HOST#h1");
    ui.setModule(&ctl);
  }
};

TEST(DesktopControlUI, ScaleFollowsTheSurfaceAndKeepsTheAspect) {
  struct Case {
    int pw, ph, sw, sh;
    double scale;
    int drawnW, drawnH;
  };
  for (const Case& c : {Case{160, 120, 160, 120, 1.0, 160, 120}, Case{1600, 1200, 800, 300, 0.25, 400, 300},
                        Case{64, 48, 128, 200, 2.0, 128, 96}}) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
    Headless h;
    const Picture pic = Pattern(c.pw, c.ph);
    h.ui.HandleScreenData(nullptr, FullUpdate(pic), "");
    EXPECT_EQ(h.ui.ScreenWidth(), c.pw);
    EXPECT_EQ(h.ui.ScreenHeight(), c.ph);
    MemorySurface s(c.sw, c.sh);
    s.FillRect(0, 0, c.sw, c.sh, 0xFF123456u);
    h.ui.DrawScreen(s, c.sw, c.sh, nullptr, true);
    EXPECT_EQ(h.ui.Scale(), c.scale);
    if (c.scale == 1.0) {
      EXPECT_EQ(s.Pixels(), pic.Rgb);
    } else {
      // Picture inside the drawn area, black beyond it.
      EXPECT_NE(s.Pixel(c.drawnW - 1, c.drawnH - 1), 0xFF123456u);
      if (c.drawnW < c.sw) {
        EXPECT_EQ(s.Pixel(c.drawnW, 0), kBlack);
        EXPECT_EQ(s.Pixel(c.sw - 1, c.sh - 1), kBlack);
      }
      if (c.drawnH < c.sh) {
        EXPECT_EQ(s.Pixel(0, c.drawnH), kBlack);
      }
    }
  }
}

TEST(DesktopControlUI, CursorUpdatesBeforeTheFirstScreenAreDropped) {
  Headless h;
  h.ui.HandleScreenData(nullptr, "", CursorAt(40, 30));
  EXPECT_FALSE(h.ui.HaveScreen());
  EXPECT_EQ(h.ui.CursorX(), 0);

  const Picture pic = Pattern(64, 48);
  h.ui.HandleScreenData(nullptr, FullUpdate(pic), "");
  EXPECT_TRUE(h.ui.HaveScreen());
  EXPECT_EQ(h.ui.CursorX(), 0) << "the early cursor was not kept for later";
  MemorySurface s(64, 48);
  h.ui.DrawScreen(s, 64, 48, nullptr, true);
  EXPECT_EQ(s.Pixels(), pic.Rgb) << "no cursor drawn";

  h.ui.HandleScreenData(nullptr, "", CursorAt(40, 30));
  EXPECT_EQ(h.ui.CursorX(), 40);
  EXPECT_EQ(h.ui.CursorY(), 30);

  // After the session reopens, the old picture is not drawn until a new screen arrives.
  h.ui.HandleOpen(nullptr);
  EXPECT_FALSE(h.ui.HaveScreen());
  EXPECT_EQ(h.ui.ScreenWidth(), 0);
}

TEST(DesktopControlUI, BadScreenDataThrowsWithTheLockFreeAndTheStoredStateKept) {
  const Picture pic = Pattern(64, 48);
  TPxRecord badBlock;
  {
    TPxArray* scr = badBlock.NewArray(u"scr");
    TPxRecord* item = scr->NewRecord(0);
    item->setAsInteger(u"at", 0);
    item->setAsString(u"zip", std::string("\x01\x02\x03\x04", 4));  // not a zlib stream
  }
  for (const std::string& bad : {std::string("not a record at all"), badBlock.toCode()}) {
    SCOPED_TRACE(bad);
    Headless h;
    h.ui.HandleScreenData(nullptr, FullUpdate(pic), "");
    MemorySurface viewer(64, 48);
    h.ui.DrawScreen(viewer, 64, 48, nullptr, false);
    ASSERT_EQ(viewer.Pixels(), pic.Rgb);

    EXPECT_ANY_THROW(h.ui.HandleScreenData(nullptr, bad, CursorAt(5, 5)));
    // Another thread gets the lock at once.
    auto other = std::async(std::launch::async, [&] { return h.ui.HaveScreen(); });
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(other.get());
    // The stored state still says "screen changed" from the last good arrival, so a fresh
    // surface drawn without a full repaint still gets the picture.
    MemorySurface fresh(64, 48);
    h.ui.DrawScreen(fresh, 64, 48, nullptr, false);
    EXPECT_EQ(fresh.Pixels(), pic.Rgb);
    EXPECT_EQ(h.ui.CursorX(), 0) << "the cursor of the failed update was not applied";
  }
}

TEST(DesktopControlUI, ADrawingIntoAnotherSurfaceLeavesTheViewersDrawingUnchanged) {
  const Picture pic = Pattern(96, 64);
  Headless h;
  MemorySurface viewer(96, 64);
  h.ui.HandleScreenData(nullptr, FullUpdate(pic), CursorAt(10, 10));
  h.ui.DrawScreen(viewer, 96, 64, nullptr, false);
  ASSERT_NE(viewer.Pixels(), pic.Rgb) << "cursor drawn";

  // The cursor moves; a data handler draws into its own bitmap first, then the viewer draws
  // only the cursor change.
  h.ui.HandleScreenData(nullptr, "", CursorAt(50, 40));
  MemorySurface other(96, 64);
  h.ui.DrawScreen(other, 96, 64, nullptr, false);
  h.ui.DrawScreen(viewer, 96, 64, nullptr, false);

  Headless ref;
  ref.ui.HandleScreenData(nullptr, FullUpdate(pic), CursorAt(50, 40));
  MemorySurface expected(96, 64);
  ref.ui.DrawScreen(expected, 96, 64, nullptr, true);
  EXPECT_TRUE(SameSurface(viewer, expected)) << "old cursor erased, new one drawn";
}

TEST(DesktopControlUI, ControlIsTakenPerModeAndInput) {
  enum Input { Move, Click, Wheel, Key, Up };
  struct Case {
    TPxPDesktopControlMode mode;
    Input input;
    bool takes;
  };
  const Case cases[] = {
      {pxpNoControl, Move, false},     {pxpNoControl, Click, false},    {pxpNoControl, Wheel, false},
      {pxpNoControl, Key, false},      {pxpManualControl, Move, false}, {pxpManualControl, Click, true},
      {pxpManualControl, Wheel, true}, {pxpManualControl, Key, true},   {pxpManualControl, Up, false},
      {pxpAutoControl, Move, false},   {pxpAutoControl, Click, true},   {pxpAutoControl, Key, true},
      {pxpFullControl, Move, true},    {pxpFullControl, Up, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " input " << c.input);
    Headless h;
    h.ui.setControlMode(c.mode);
    h.ui.HandleScreenData(nullptr, FullUpdate(Pattern(32, 32)), "");
    switch (c.input) {
      case Move: h.ui.SendMouseMove(5, 5, 0); break;
      case Click: h.ui.SendMouseDown(5, 5, ssLeft, TPxMouseButton::Left); break;
      case Wheel: h.ui.SendMouseWheel(120, 0); break;
      case Key: h.ui.SendKeyDown(65, 0); break;
      case Up: h.ui.SendMouseUp(5, 5, 0, TPxMouseButton::Left); break;
    }
    EXPECT_EQ(h.ui.InControl(), c.takes);
  }

  // Without a screen nothing takes control.
  Headless none;
  none.ui.setControlMode(pxpFullControl);
  none.ui.SendMouseDown(1, 1, ssLeft, TPxMouseButton::Left);
  none.ui.SendKeyDown(65, 0);
  EXPECT_FALSE(none.ui.InControl());
}

TEST(DesktopControlUI, DrawingReleasesControlWhenTheUserHasLeft) {
  struct Case {
    const char* name;
    TPxPDesktopControlMode mode;
    bool buttonHeld;
    std::function<void(TestContainer&)> setup;
    PxText cursorUser;
    bool keepsControl;
  };
  const Case cases[] = {
      {"owner window in the background", pxpManualControl, false, [](TestContainer& c) { c.foreground = false; }, u"",
       false},
      {"background, but dragging", pxpManualControl, true, [](TestContainer& c) { c.foreground = false; }, u"", true},
      {"pointer over another window", pxpManualControl, false, [](TestContainer& c) { c.overOwn = false; }, u"", false},
      {"pointer elsewhere in full control", pxpFullControl, false, [](TestContainer& c) { c.overOwn = false; }, u"",
       true},
      {"windowless, pointer outside the parent", pxpAutoControl, false,
       [](TestContainer& c) { c.window = false, c.parentWindow = true, c.overOwn = false; }, u"", false},
      {"windowless without parent", pxpAutoControl, false,
       [](TestContainer& c) { c.window = false, c.overOwn = false; }, u"", true},
      {"another user moves the cursor", pxpAutoControl, false, [](TestContainer&) {}, u"CTRL#other", false},
      {"another user, but a button is held", pxpAutoControl, true, [](TestContainer&) {}, u"CTRL#other", true},
      {"another user in manual control", pxpManualControl, false, [](TestContainer&) {}, u"CTRL#other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headless h;
    TestContainer box;
    c.setup(box);
    h.ui.setControlMode(c.mode);
    h.ui.HandleScreenData(nullptr, FullUpdate(Pattern(64, 48)), CursorAt(20, 20, c.cursorUser));
    h.ui.SendMouseDown(5, 5, ssLeft, TPxMouseButton::Left);
    if (!c.buttonHeld) h.ui.SendMouseUp(5, 5, 0, TPxMouseButton::Left);
    ASSERT_TRUE(h.ui.InControl());
    MemorySurface s(64, 48);
    h.ui.DrawScreen(s, 64, 48, &box, true);
    EXPECT_EQ(h.ui.InControl(), c.keepsControl);
    if (!c.keepsControl) {
      EXPECT_EQ(box.pointer, kDotPointer);
    }
  }
}

TEST(DesktopControlUI, PointerShapeFollowsWhoMovesTheCursorAndWhoIsInControl) {
  Headless h;
  TestContainer box;
  h.ui.setControlMode(pxpManualControl);
  MemorySurface s(64, 48);
  // Before any screen: the dot, without moving the pointer.
  h.ui.DrawScreen(s, 64, 48, &box, true);
  EXPECT_EQ(box.pointer, kDotPointer);
  EXPECT_EQ(box.refreshes, 0);

  // Our own cursor (no client: our name is empty), not in control: drawn, dot pointer.
  const Picture pic = Pattern(64, 48);
  h.ui.HandleScreenData(nullptr, FullUpdate(pic), CursorAt(20, 20));
  h.ui.DrawScreen(s, 64, 48, &box, true);
  EXPECT_EQ(box.pointer, kDotPointer);
  EXPECT_NE(s.Pixels(), pic.Rgb);

  // In control with a standard shape: not drawn, the local standard pointer instead.
  h.ui.SendMouseDown(20, 20, ssLeft, TPxMouseButton::Left);
  h.ui.DrawScreen(s, 64, 48, &box, true);
  EXPECT_EQ(box.pointer, (TPxViewerPointer{TPxViewerPointerKind::Standard, 2}));
  EXPECT_EQ(box.refreshes, 1) << "a new shape shows at once";
  EXPECT_EQ(s.Pixels(), pic.Rgb);
}

TEST(DesktopControlUI, AutoScrollKeepsTheRemoteCursorInView) {
  Headless h;
  TestContainer box;
  box.inScrollBox = true;
  box.box = {.HorzVisible = true, .VertVisible = false, .HorzPosition = 0, .VertPosition = 7,
             .ViewWidth = 200, .ViewHeight = 100};
  h.ui.setAutoScroll(true);
  h.ui.HandleScreenData(nullptr, FullUpdate(Pattern(400, 300)), CursorAt(350, 250));
  MemorySurface s(400, 300);
  h.ui.DrawScreen(s, 400, 300, &box, true);
  EXPECT_EQ(box.box.HorzPosition, 350 - (200 - 64));
  EXPECT_EQ(box.box.VertPosition, 7) << "hidden bar untouched";
}

TEST(DesktopControlUI, NotificationsSetTheProperties) {
  Headless h;
  h.ui.HandleNotify(1, nullptr);
  h.ui.HandleNotify(11, nullptr);
  h.ui.HandleNotify(22, nullptr);
  h.ui.HandleNotify(31, nullptr);
  h.ui.HandleNotify(99, nullptr);
  EXPECT_TRUE(h.ui.SmoothScale());
  EXPECT_TRUE(h.ui.ExactCursor());
  EXPECT_EQ(h.ui.ControlMode(), pxpAutoControl);
  EXPECT_TRUE(h.ui.MapKeys());
  h.ui.HandleNotify(0, nullptr);
  h.ui.HandleNotify(10, nullptr);
  h.ui.HandleNotify(23, nullptr);
  h.ui.HandleNotify(30, nullptr);
  EXPECT_FALSE(h.ui.SmoothScale());
  EXPECT_FALSE(h.ui.ExactCursor());
  EXPECT_EQ(h.ui.ControlMode(), pxpFullControl);
  EXPECT_FALSE(h.ui.MapKeys());
}

// --- with a real gateway: a viewer client carrying the control module, and a host whose
// recording module lists every message from the viewer as "name (fields)".

class HostRecorder : public TPxPModule {
 public:
  ~HostRecorder() override { setClient(nullptr); }
  void DoDataFromUser(TPxHttpConnection* s, const PxText& user, TPxFunctionInfo& msg) override {
    TPxPModule::DoDataFromUser(s, user, msg);
    std::lock_guard lock(mu_);
    lines_.push_back(toUtf8(msg.FunctionName()) + " " + toUtf8(msg.displayText()));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class LinkOverGateway : public ::testing::Test {
 protected:
  static constexpr const char16_t* kViewer = u"CTRL#v1";
  static constexpr const char16_t* kHost = u"HOST#h1";

  void SetUp() override {
    viewer.emplace(gw.Port(), kViewer, false, true, &loop);
    host.emplace(gw.Port(), kHost, true, true);
    ctl.setClient(&viewer->cli);
    recorder.setClient(&host->cli);
    host->cli.setActive(true);
    viewer->cli.setActive(true);
    ASSERT_TRUE(px::testing::Started(loop, *host));
    ASSERT_TRUE(px::testing::Started(loop, *viewer));
    ui.setUserName(kHost);
    ui.setModule(&ctl);
  }
  void TearDown() override {
    ui.setModule(nullptr);
    ctl.setClient(nullptr);
    recorder.setClient(nullptr);
  }
  // Waits until the host has n messages and returns them.
  std::vector<std::string> Received(std::size_t n) {
    px::testing::WaitFor(loop, [&] { return recorder.Lines().size() >= n; });
    // Anything sent beyond n would arrive in the same batch; give it a moment.
    loop.runUntil([] { return false; }, 200ms);
    return recorder.Lines();
  }
  void Screen(int w, int h) { ui.HandleScreenData(nullptr, FullUpdate(Pattern(w, h)), ""); }

  px::testing::TestGateway gw;
  TPxEventLoop loop;
  std::optional<px::testing::GatePeer> viewer, host;
  HostRecorder recorder;
  TPxPDesktopControl ctl;
  TPxPDesktopControlUI ui;
};

TEST_F(LinkOverGateway, ClicksAreMappedToHostPixels) {
  ui.setControlMode(pxpManualControl);
  Screen(1600, 1200);
  MemorySurface s(800, 300);
  ui.DrawScreen(s, 800, 300, nullptr, true);
  ASSERT_EQ(ui.Scale(), 0.25);
  ui.SendMouseDown(100, 50, ssLeft, TPxMouseButton::Left);
  ui.SendMouseMove(100, 50, ssLeft);  // where the button went down: not sent again
  ui.SendMouseUp(101, 51, 0, TPxMouseButton::Left);

  ui.HandleScreenData(nullptr, FullUpdate(Pattern(10, 10)), "");
  MemorySurface big(20, 20);
  ui.DrawScreen(big, 20, 20, nullptr, true);
  ASSERT_EQ(ui.Scale(), 2.0);
  ui.SendMouseDown(3, 3, ssRight, TPxMouseButton::Right);  // 1.5 rounds to 2
  ui.SendMouseWheel(-120, 0);

  EXPECT_EQ(Received(4), (std::vector<std::string>{
                             "mouse (d=1; x=400; y=200)",
                             "mouse (u=1; x=404; y=204)",
                             "mouse (d=2; x=2; y=2)",
                             "mouse (w=-120)",
                         }));
}

TEST_F(LinkOverGateway, NothingIsForwardedWithoutControlAndDeactivationReleasesHeldKeys) {
  Screen(64, 48);
  // Watching only: nothing of this reaches the host.
  ui.SendMouseDown(1, 1, ssLeft, TPxMouseButton::Left);
  ui.SendMouseWheel(120, 0);
  ui.SendKeyDown(65, 0);

  ui.setControlMode(pxpAutoControl);
  ui.SendMouseMove(9, 9, 0);  // a move alone does not take control
  ui.SendKeyDown(16, ssShift);
  ui.SendKeyDown(18, ssShift | ssAlt);
  ui.SendKeyUp(9, ssShift);  // Tab's release goes as a full stroke
  EXPECT_TRUE(ui.ShiftDown() && ui.AltDown());
  ui.Deactivated();
  EXPECT_FALSE(ui.InControl());
  EXPECT_FALSE(ui.ShiftDown() || ui.AltDown());

  const auto lines = Received(9);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "key (d=16)", "key (d=18)", "key (d=9)", "key (u=9)",
                       // released in order, Alt as up, down, up; then the clipboard is asked for
                       "key (u=16)", "key (u=18)", "key (d=18)", "key (u=18)", "gcbrd ()",
                   }));
}

TEST_F(LinkOverGateway, SettingsBatchesAndSpecialKeys) {
  ui.ChgDesktop_Begin();
  ui.ChgDesktop_FrameRate(static_cast<TrdFrameRate>(2));
  ui.ChgDesktop_UseMirrorDriver(true);
  ui.ChgDesktop_End();
  ui.ChgDesktop_SendScreenRefineDelay(5);
  ui.Send_CtrlAltTAB();
  ui.Send_CtrlAltDel();

  EXPECT_EQ(Received(4), (std::vector<std::string>{
                             "chgdesk (frame=2; mirror=T)",
                             "chgdesk (scr2delay=5)",
                             "key (s=CAT)",
                             "key (s=CAD)",
                         }));
}

TEST_F(LinkOverGateway, SessionEventsRunOncePerOpenCount) {
  std::vector<std::string> events;
  ui.OnOpen = [&](TPxPDesktopControlUI*) { events.push_back("open"); };
  ui.OnClose = [&](TPxPDesktopControlUI*) { events.push_back("close"); };
  ui.OnError = [&](TPxPDesktopControlUI*) { events.push_back("error"); };
  ui.OnLogOut = [&](TPxPDesktopControlUI*) { events.push_back("logout"); };
  ui.OnData = [&](TPxPDesktopControlUI* l) {
    events.push_back("data");
    MemorySurface s(l->ScreenWidth(), l->ScreenHeight());
    l->DrawScreen(s, s.Width(), s.Height(), nullptr, false);
  };

  ui.HandleOpen(nullptr);
  ui.HandleOpen(nullptr);
  EXPECT_TRUE(ui.Active());
  Screen(32, 32);
  ui.HandleScreenData(nullptr, "", "");  // nothing new: no data event
  ui.setExactCursor(true);               // shows at once
  ui.HandleClose(nullptr);
  EXPECT_TRUE(ui.HaveScreen() == false && ui.Active());
  ui.HandleClose(nullptr);
  ui.HandleClose(nullptr);  // not open: ignored
  EXPECT_FALSE(ui.Active());
  ui.HandleOpen(nullptr);
  ui.HandleError(nullptr);
  ui.HandleLogOut(nullptr);
  EXPECT_FALSE(ui.Active());
  EXPECT_EQ(events,
            (std::vector<std::string>{"open", "data", "data", "close", "open", "error", "logout"}));
}

// Updates decoded on a gateway thread do not wait for the main thread: while it is busy they
// pile up, and the one data event queued for them shows the last picture.
TEST_F(LinkOverGateway, UpdatesDecodedMeanwhileShowInOneDataEvent) {
  MemorySurface surface(40, 30);
  int shown = 0;
  ui.OnData = [&](TPxPDesktopControlUI* l) {
    ++shown;
    l->DrawScreen(surface, 40, 30, nullptr, false);
  };
  const Picture pictures[] = {Pattern(40, 30, 0), Pattern(40, 30, 1), Pattern(40, 30, 2)};
  std::vector<std::string> updates{FullUpdate(pictures[0])};
  for (int i = 1; i < 3; ++i)
    updates.push_back(DeltaUpdate(pictures[i - 1], pictures[i]));
  auto worker = std::async(std::launch::async, [&] {
    for (const std::string& u : updates)
      ui.HandleScreenData(nullptr, u, "");
  });
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready) << "the worker waited for the main thread";
  EXPECT_EQ(shown, 0);
  loop.runUntil([&] { return shown > 0; }, 5s);
  loop.runFor(50ms);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(surface.Pixels(), pictures[2].Rgb);
}

}  // namespace
}  // namespace px::test
