// TPxPDesktopControl and its link base against a real gateway on loopback: a viewer client
// carrying the module, and a host peer that records what reaches it and drives the viewer
// through its groups "idesk" and "desk". The keyboard layout and the clipboard are the real
// X11 ones on a private Xvfb.
#include "desktop/control/desktop_control.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "../../gateway/gate_peer.h"
#include "../../gateway/link_detach.h"
#include "desktop/codec/decode_error.h"
#include "desktop/control/desktop_control_ui.h"
#include "desktop/control/desktop_control_ui_base.h"
#include "desktop/input/clipboard_text.h"
#include "platform/input_injector.h"
#include "x11_test_env.h"

namespace px {
namespace {

using namespace px::testing;
using platform::TPxMouseButton;

// The host peer's name and the viewer's name on the gateway. Messages in both directions are
// addressed with these.
const std::u16string kHost = HostName("D0000000000000D1");
const std::u16string kViewer = u"CTRL#E0000000000000E2";

// "key p=a k=65": the function name and its fields in order.
std::string Summary(const TPxFunctionInfo& f) {
  // Builds the text the tests compare: the function name, then " name=value" for each field in
  // order. Wide strings get "(w)" appended, booleans become true/false, and any other type becomes
  // "?".
  std::string out = toUtf8(f.FunctionName());
  for (int i = 0; i < f.FieldCount(); ++i) {
    const PxText name = f.FieldName(i);
    out += " " + toUtf8(name) + "=";
    switch (f.isType(name)) {
      case px_Integer: out += std::to_string(f.asInteger(name)); break;
      case px_Boolean: out += f.asBoolean(name) ? "true" : "false"; break;
      case px_String: out += f.asString(name); break;
      case px_WideString: out += toUtf8(f.asWideString(name)) + "(w)"; break;
      default: out += "?"; break;
    }
  }
  return out;
}

// The host side's module: keeps every message from the viewer as code text.
class HostRecorder : public TPxPModule {
 public:
  // Detaching from the client stops delivery before the recorded messages are destroyed.
  ~HostRecorder() override { setClient(nullptr); }
  // Each message is kept as code text under the lock, so `Messages` can read the list from the
  // waiting thread while new ones arrive.
  void DoDataFromUser(TPxHttpConnection*, const PxText&, TPxFunctionInfo& msg) override {
    std::lock_guard lock(mu_);
    codes_.push_back(msg.toCode());
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Parses each stored code back into a message and summarizes it, so every call gives a fresh
    // list.
    for (const auto& c : codes_) out.push_back(Summary(*TPxFunctionInfo::FromCode(c)));
    return out;
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(codes_.size());
  }
  void Clear() {
    std::lock_guard lock(mu_);
    codes_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> codes_;
};

// A link that records its notifications; onScreenData runs inside HandleScreenData.
class RecordingLink : public TPxAbsPDesktopControlUI {
 public:
  // Every notification, in the order the link received it.
  EventLog log;
  std::function<void()> onScreenData;

  // Records whether a sender came with the logout: a client logout passes one, while a deferred
  // `CloseAndClear` passes none.
  void HandleLogOut(TPxHttpConnection* s) override { log.Add(s ? "logout sender" : "logout none"); }
  void HandleError(TPxHttpConnection*) override { log.Add("error"); }
  void HandleOpen(TPxHttpConnection*) override { log.Add("open"); }
  void HandleClose(TPxHttpConnection*) override { log.Add("close"); }
  void HandleScreenData(TPxHttpConnection*, const std::string& screen, const std::string& cursor) override {
    log.Add("data " + screen + "|" + cursor);
    // The line is logged before the hook runs, so a hook that throws still leaves "data ..." for
    // the test to wait on.
    if (onScreenData) onScreenData();
  }
  void HandleNotify(int msg, TPxHttpConnection*) override { log.Add("notify " + std::to_string(msg)); }
};

// A "desk" message with the given string fields, in the order given.
std::unique_ptr<TPxFunctionInfo> Desk(std::initializer_list<std::pair<const char16_t*, const char*>> fields) {
  auto m = std::make_unique<TPxFunctionInfo>(u"desk");
  for (auto& [name, value] : fields) m->setAsString(name, value);
  return m;
}

// A host peer and a viewer with the module, both logged in. Events of the viewer run on this
// thread (the loop), as in the application.
struct Session {
  // Members are constructed in this order: the gateway first, because both peers take its port.
  // The viewer gets the loop, so its events run wherever the loop is run.
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer host{gw.Port(), kHost, true, true};
  GatePeer viewer{gw.Port(), kViewer, false, true, &loop};
  HostRecorder rec;
  TPxPDesktopControl ctl;
  EventLog events;  // the module's callbacks
  std::unique_ptr<RecordingLink> link;
  // The answer `OnQueryAccess` gives to a host asking for access.
  bool allow = true;

  Session() {
    rec.setClient(&host.cli);
    ctl.setClient(&viewer.cli);
    // Each access query is logged as "ask <host>" and answered with `allow`.
    ctl.OnQueryAccess = [this](TPxPModule*, const PxText& u, bool& a) {
      events.Add("ask " + toUtf8(u));
      a = allow;
    };
    // A new link is created for each new UI. Its name is set before it is linked, because
    // `setModule` throws without one.
    ctl.OnNewUI = [this](TPxPDesktopControl* m, const PxText& u) {
      events.Add("new-ui " + toUtf8(u));
      link = std::make_unique<RecordingLink>();
      link->setUserName(u);
      link->setModule(m);
    };
    ctl.On_DesktopOpen = [this](TPxPDesktopControl*, const PxText& u) { events.Add("open " + toUtf8(u)); };
    ctl.On_DesktopClose = [this](TPxPDesktopControl*, const PxText& u) { events.Add("close " + toUtf8(u)); };
    ctl.On_DesktopData = [this](TPxPDesktopControl*, const PxText&, const std::string& s, const std::string& c) {
      events.Add("data " + s + "|" + c);
    };
    host.cli.setActive(true);
    viewer.cli.setActive(true);
    // Both peers must have started on the gateway before any test step runs.
    EXPECT_TRUE(Started(loop, host));
    EXPECT_TRUE(Started(loop, viewer));
  }
  ~Session() {
    // Connections first: no slot may still run while the modules go.
    viewer.cli.Stop();
    host.cli.Stop();
    ctl.setClient(nullptr);
    link.reset();
  }

  // Runs the loop until `pred` holds, and returns whether it did.
  bool Wait(const std::function<bool()>& pred) { return WaitFor(loop, pred); }
  // Everything the viewer sends from now on, up to a "gcbrd" marker.
  std::vector<std::string> Sent(const std::function<void()>& act) {
    // `ControlStop` is sent after the action. Messages from the viewer arrive in order, so the
    // "gcbrd" it produces marks the end of what `act` sent. The marker is removed before the list
    // is returned.
    rec.Clear();
    act();
    ctl.ControlStop(kHost);
    EXPECT_TRUE(Wait([&] {
      auto m = rec.Messages();
      return !m.empty() && m.back() == "gcbrd";
    }));
    auto m = rec.Messages();
    m.pop_back();
    return m;
  }
  // The viewer asks, the host admits it to "idesk" and sends the first picture, then moves it
  // to "desk", as the desktop host does.
  void Admit() {
    // Admission follows the host's order: wait until the request arrives, admit the viewer to
    // "idesk" so a link opens, and send the first picture. Then move the viewer to "desk" and wait
    // until it has left "idesk", so later steps start from the steady state.
    ctl.Open(kHost);
    ASSERT_TRUE(Wait([&] {
      const auto m = rec.Messages();
      return !m.empty() && m.back() == "desk";
    }));
    host.cli.AddUserToMyGroup(nullptr, kViewer, u"idesk");
    ASSERT_TRUE(Wait([&] { return link && link->log.Count("open") == 1; }));
    host.cli.SendToMyGroup(nullptr, u"idesk", Desk({{u"init", "I0"}, {u"cur", "C0"}}));
    ASSERT_TRUE(Wait([&] { return link->log.Count("data") == 1; }));
    host.cli.AddUserToMyGroup(nullptr, kViewer, u"desk");
    host.cli.RemoveUserFromMyGroup(nullptr, kViewer, u"idesk");
    ASSERT_TRUE(Wait([&] { return viewer.log.Count("removed-from idesk") == 1; }));
  }
};

// ---------------------------------------------------------------- admission and data

// The lossy form and moves are announced only along with tiles, which they travel in.
TEST(DesktopControl, TheRequestAnnouncesTheFormsSwitchedOn) {
  // With tiles off, only "desk" goes out, whatever the other forms are set to. With tiles on,
  // "deskcaps" lists tl and then each other form that is switched on.
  const struct {
    bool tiles, lossy, moves;
    std::vector<std::string> sent;
  } cases[] = {
      {false, true, true, {"desk"}},
      {true, false, false, {"deskcaps tl=true", "desk"}},
      {true, true, false, {"deskcaps tl=true jp=true", "desk"}},
      {true, false, true, {"deskcaps tl=true mv=true", "desk"}},
      {true, true, true, {"deskcaps tl=true jp=true mv=true", "desk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tiles) + std::to_string(c.lossy) + std::to_string(c.moves));
    Session s;
    s.ctl.setTileForm(c.tiles);
    s.ctl.setLossyForm(c.lossy);
    s.ctl.setMoveForm(c.moves);
    s.ctl.Open(kHost);
    // Waits for at least the expected number of messages, then compares the whole list, so a
    // message that arrived early and should not be there also shows.
    ASSERT_TRUE(s.Wait([&] { return s.rec.Count() >= static_cast<int>(c.sent.size()); }));
    EXPECT_EQ(s.rec.Messages(), c.sent);
  }
}

TEST(DesktopControl, AdmittedHostOpensALinkAndItsUpdatesFlowUntilItLetsGo) {
  Session s;
  s.Admit();
  // The request announces tiles first; a host that does not know them ignores that.
  EXPECT_EQ(s.rec.Messages(), (std::vector<std::string>{"deskcaps tl=true jp=true mv=true", "desk"}));
  // The module's events come in this order: the access question, the desktop opening, the new UI,
  // and then the first picture.
  EXPECT_EQ(s.events.Lines(), (std::vector<std::string>{"ask " + toUtf8(kHost), "open " + toUtf8(kHost),
                                                       "new-ui " + toUtf8(kHost), "data I0|C0"}));
  EXPECT_EQ(s.link->log.Lines(), (std::vector<std::string>{"open", "data I0|C0"}));
  EXPECT_TRUE(s.ctl.InControl(kHost));
  EXPECT_EQ(s.ctl.UIFor(kHost), s.link.get());

  // Leaving "desk" closes the desktop; later updates from that host are ignored.
  s.host.cli.RemoveUserFromMyGroup(nullptr, kViewer, u"desk");
  ASSERT_TRUE(s.Wait([&] { return s.link->log.Count("close") == 1; }));
  EXPECT_FALSE(s.ctl.InControl(kHost));
  EXPECT_EQ(s.events.Count("close"), 1);
  const int before = s.viewer.log.Count("msg");
  // After the viewer leaves "desk", a screen update and a clipboard are sent. The viewer's own
  // message count shows when both have arrived.
  s.host.cli.SendToUser(nullptr, kViewer, Desk({{u"next", "N9"}}));
  auto cbrd = std::make_unique<TPxFunctionInfo>(u"cbrd");
  cbrd->setAsString(u"s", "ignored");
  s.host.cli.SendToUser(nullptr, kViewer, std::move(cbrd));
  ASSERT_TRUE(s.Wait([&] { return s.viewer.log.Count("msg") == before + 2; }));
  // A further 50 ms gives any late handling a chance to run before the link and the clipboard are
  // checked.
  s.loop.runFor(50ms);
  EXPECT_EQ(s.link->log.Count("data"), 1);
  EXPECT_EQ(s.ctl.ClipboardOf(kHost), "");
}

TEST(DesktopControl, RefusedHostIsLeftAtOnceAndNeverOpens) {
  Session s;
  // With access refused, the viewer must leave "idesk" on its own. The only event is the question,
  // no link is created, and the host drops out of the viewer's remote users.
  s.allow = false;
  s.ctl.Open(kHost);
  s.host.cli.AddUserToMyGroup(nullptr, kViewer, u"idesk");
  ASSERT_TRUE(s.Wait([&] { return s.host.log.Count("left-mine idesk " + toUtf8(kViewer)) == 1; }));
  ASSERT_TRUE(s.Wait([&] { return s.viewer.log.Count("removed-from idesk") == 1; }));
  EXPECT_EQ(s.events.Lines(), std::vector<std::string>{"ask " + toUtf8(kHost)});
  EXPECT_FALSE(s.ctl.InControl(kHost));
  EXPECT_EQ(s.link, nullptr);
  EXPECT_TRUE(s.Wait([&] { return s.viewer.cli.RemoteUserCount(kHost) == 0; }));
}

TEST(DesktopControl, DeskUpdatesPickScreenAndCursorFields) {
  Session s;
  s.Admit();
  s.link->log.Clear();
  struct Case {
    std::unique_ptr<TPxFunctionInfo> msg;
    std::vector<std::string> want;
  };
  // A "desk" message whose only field is an integer it does not use.
  auto odd = std::make_unique<TPxFunctionInfo>(u"desk");
  odd->setAsInteger(u"other", 1);
  // Cases: "init" wins over "next", "cur" is optional, and an empty "desk" or one without these
  // fields gives no data.
  Case cases[] = {
      {Desk({{u"init", "I"}, {u"cur", "C"}}), {"data I|C"}},
      {Desk({{u"init", "I"}, {u"next", "N"}}), {"data I|"}},
      {Desk({{u"next", "N"}, {u"cur", "C"}}), {"data N|C"}},
      {Desk({{u"next", "N"}}), {"data N|"}},
      {Desk({{u"cur", "C"}}), {"data |C"}},  // cursor only: an empty screen text
      {Desk({}), {}},                        // a request, not an update
      {std::move(odd), {}},
  };
  int marker = 0;
  for (Case& c : cases) {
    const std::string code = c.msg->toCode();
    SCOPED_TRACE(code);
    s.link->log.Clear();
    s.host.cli.SendToUser(nullptr, kViewer, std::move(c.msg));
    // A cursor-only update with a fresh marker follows each case. Updates arrive in order, so once
    // the marker line appears, every line of the case is already in the log.
    const std::string mark = "M" + std::to_string(++marker);
    s.host.cli.SendToUser(nullptr, kViewer, Desk({{u"cur", mark.c_str()}}));
    ASSERT_TRUE(s.Wait([&] { return s.link->log.Count("data |" + mark) == 1; }));
    auto lines = s.link->log.Lines();
    lines.pop_back();
    EXPECT_EQ(lines, c.want);
  }
  // The module's data event saw every update the link saw (the first picture included).
  int updates = 1;
  // The total is 1 for the picture from `Admit`, plus each case's lines, plus one marker per case.
  for (const Case& c : cases) updates += static_cast<int>(c.want.size()) + 1;
  EXPECT_EQ(s.events.Count("data"), updates);
}

TEST(DesktopControl, DecodingErrorInALinkIsCaughtAndLaterUpdatesStillArrive) {
  Session s;
  s.Admit();
  // The hook throws after the link has logged the update. The module must catch it, release the
  // busy count and report no error to the viewer's client.
  s.link->onScreenData = [] { ThrowDecodeError("test"); };
  s.host.cli.SendToUser(nullptr, kViewer, Desk({{u"next", "bad"}}));
  ASSERT_TRUE(s.Wait([&] { return s.link->log.Count("data bad|") == 1; }));
  s.link->onScreenData = nullptr;
  s.host.cli.SendToUser(nullptr, kViewer, Desk({{u"next", "good"}}));
  ASSERT_TRUE(s.Wait([&] { return s.link->log.Count("data good|") == 1; }));
  EXPECT_EQ(s.link->Locked(), 0);
  EXPECT_EQ(s.viewer.log.Count("error"), 0);
}

// ---------------------------------------------------------------- link registry

TEST(DesktopControl, CloseAndClearDuringAnUpdateWaitsForItThenLogsTheLinkOut) {
  Session s;
  s.Admit();
  std::promise<void> entered, release;
  auto go = release.get_future().share();
  // The handler signals that it has entered and then blocks until `release`. While it waits,
  // `Locked()` reads 1.
  s.link->onScreenData = [&] {
    entered.set_value();
    go.wait();
  };
  s.host.cli.SendToUser(nullptr, kViewer, Desk({{u"next", "N"}}));
  auto in = entered.get_future();
  ASSERT_TRUE(s.Wait([&] { return in.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_EQ(s.link->Locked(), 1);

  // While the link is busy, `CloseAndClear` returns false. It unregisters the link at once but
  // leaves it linked to the module.
  EXPECT_FALSE(s.link->CloseAndClear());
  EXPECT_FALSE(s.link->CloseAndClear());  // still busy: not free to go yet
  EXPECT_EQ(s.ctl.UIFor(kHost), nullptr);
  EXPECT_EQ(s.link->Module(), &s.ctl);
  EXPECT_EQ(s.link->log.Count("logout"), 0);
  // Once the handler returns, the deferred close logs the link out with no sender, unlinks it, and
  // drops the busy count to 0.
  release.set_value();
  ASSERT_TRUE(s.Wait([&] { return s.link->log.Count("logout") == 1; }));
  EXPECT_EQ(s.link->log.With("logout"), std::vector<std::string>{"logout none"});
  EXPECT_EQ(s.link->Module(), nullptr);
  EXPECT_EQ(s.link->Locked(), 0);
  EXPECT_TRUE(s.link->CloseAndClear());
  // The module's Close left the host's groups.
  ASSERT_TRUE(s.Wait([&] { return s.host.log.Count("left-mine desk " + toUtf8(kViewer)) == 1; }));
}

TEST(DesktopControl, LinkRegistryRules) {
  TPxPDesktopControl ctl;
  auto a = std::make_unique<RecordingLink>();
  RecordingLink b;
  try {
    // Linking a link that has no name must throw `EPxInfo` with this message.
    a->setModule(&ctl);
    FAIL() << "linked without a name";
  } catch (const EPxInfo& e) {
    EXPECT_STREQ(e.what(), "Set \"UserName\" before linking to PxPDesktopControl");
  }
  a->setUserName(u"HOST#1");
  a->setModule(&ctl);
  EXPECT_EQ(ctl.UIFor(u"HOST#1"), a.get());
  try {
    // Clearing the name while linked must throw; renaming to another non-empty name is allowed.
    a->setUserName(u"");
    FAIL() << "cleared the name while linked";
  } catch (const EPxInfo& e) {
    EXPECT_STREQ(e.what(), "Can not clear \"UserName\" while linked to PxPDesktopControl");
  }
  // Renaming moves the registration.
  a->setUserName(u"HOST#2");
  EXPECT_EQ(ctl.UIFor(u"HOST#1"), nullptr);
  EXPECT_EQ(ctl.UIFor(u"HOST#2"), a.get());
  // A second link for the same host unlinks the first.
  b.setUserName(u"HOST#2");
  b.setModule(&ctl);
  EXPECT_EQ(ctl.UIFor(u"HOST#2"), &b);
  EXPECT_EQ(a->Module(), nullptr);
  // The unlinked one going away leaves the other registered.
  a.reset();
  EXPECT_EQ(ctl.UIFor(u"HOST#2"), &b);
  // Notifications reach registered links only, each with its busy count released.
  ctl.NotifyUI(31);
  EXPECT_EQ(b.log.Lines(), std::vector<std::string>{"notify 31"});
  EXPECT_EQ(b.Locked(), 0);
  // Idle: CloseAndClear detaches at once.
  EXPECT_TRUE(b.CloseAndClear());
  EXPECT_EQ(b.Module(), nullptr);
  EXPECT_EQ(ctl.UIFor(u"HOST#2"), nullptr);
  EXPECT_TRUE(b.CloseAndClear());
  {
    // Destroying the module unlinks its links; destroying a link unregisters it.
    auto m = std::make_unique<TPxPDesktopControl>();
    // `c` and `d` are declared outside the inner block so they outlive the module; `e` is
    // destroyed inside it, which must remove HOST#4.
    RecordingLink c, d;
    c.setUserName(u"HOST#3");
    c.setModule(m.get());
    {
      RecordingLink e;
      e.setUserName(u"HOST#4");
      e.setModule(m.get());
    }
    EXPECT_EQ(m->UIFor(u"HOST#4"), nullptr);
    d.setUserName(u"HOST#5");
    d.setModule(m.get());
    // Destroying the module must leave `c` and `d` unlinked before they are destroyed themselves.
    m.reset();
    EXPECT_EQ(c.Module(), nullptr);
    EXPECT_EQ(d.Module(), nullptr);
  }
}

TEST(DesktopControl, ClientLogoutAndErrorsReachEveryLink) {
  Session s;
  RecordingLink a, b;
  a.setUserName(u"HOST#a");
  a.setModule(&s.ctl);
  b.setUserName(u"HOST#b");
  b.setModule(&s.ctl);
  // `DoError` and `DoFatalError` each give every link one "error". Deactivating the client gives
  // each link a logout with a sender.
  s.ctl.DoError(nullptr, u"x");
  s.ctl.DoFatalError(nullptr, u"y");
  s.viewer.cli.setActive(false);  // a real logout
  ASSERT_TRUE(s.Wait([&] { return a.log.Count("logout") == 1 && b.log.Count("logout") == 1; }));
  EXPECT_EQ(a.log.Lines(), (std::vector<std::string>{"error", "error", "logout sender"}));
  EXPECT_EQ(b.log.Lines(), a.log.Lines());
}

// ---------------------------------------------------------------- messages to the host

struct Step {
  // One key event: down or up, the key code, and the shift state that goes with it.
  bool down;
  int key;
  TPxShiftState shift;
};
// A named key sequence, whether MapKeys is on, and the messages it must produce.
struct KeyCase {
  const char* name;
  bool mapKeys;
  std::vector<Step> steps;
  std::vector<std::string> want;
};

// Each case's messages are captured through `Sent`, so the `ControlStop` marker separates one case
// from the next within the same session.
void RunKeyCases(Session& s, const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = s.Sent([&] {
      for (const Step& st : c.steps) {
        if (st.down) s.ctl.SendKeyDown(kHost, c.mapKeys, st.key, st.shift);
        else s.ctl.SendKeyUp(kHost, c.mapKeys, st.key, st.shift);
      }
    });
    EXPECT_EQ(sent, c.want);
  }
}

// Ctrl and Alt held together.
constexpr TPxShiftState kCA = ssCtrl | ssAlt;

TEST(DesktopControl, KeysBecomeKeyAndSpecialKeyMessages) {
  Session s;
  // Cases: Ctrl+Alt+Del and Ctrl+Alt+Ins send a single "CAD" on the key going down and nothing on
  // its release, while Alt+Tab sends nothing at all. Shift+Win followed by another key gives one
  // combined "lw" or "rw" message, Shift+Win alone sends its name on release, and Win without
  // Shift is not sent at all. With MapKeys, Caps Lock stays local, and without a keyboard layout
  // the plain key codes go.
  RunKeyCases(s, {
      {"plain key", false, {{true, 65, 0}, {false, 65, 0}}, {"key d=65", "key u=65"}},
      {"Ctrl+Alt+Del only CAD", false, {{true, 46, kCA}, {false, 46, kCA}}, {"key s=CAD"}},
      {"Ctrl+Alt+Ins", false, {{true, 45, kCA}, {false, 45, kCA}}, {"key s=CAD"}},
      {"Alt+Tab nothing", false, {{true, 9, ssAlt}, {false, 9, ssAlt}}, {}},
      {"Alt+Win", false, {{true, 91, ssAlt}, {false, 91, ssAlt}}, {"key s=AT"}},
      {"Shift+Alt+Win", false, {{true, 92, ssShift | ssAlt}}, {"key s=SAT"}},
      {"Ctrl+Alt+Win", false, {{true, 91, kCA}}, {"key s=CAT"}},
      {"Shift+Ctrl+Alt+Win", false, {{true, 91, kCA | ssShift}}, {"key s=SCAT"}},
      {"Ctrl+Win hides", false, {{true, 91, ssCtrl}, {false, 91, ssCtrl}}, {"key s=HDESK"}},
      {"Shift+Ctrl+Win shows", false, {{true, 92, ssCtrl | ssShift}}, {"key s=SDESK"}},
      {"Ctrl+Alt+C copies, C comes up", false, {{true, 67, kCA}, {false, 67, kCA}}, {"key s=COPY", "key u=67"}},
      {"Shift+Win+E one lw",
       false,
       {{true, 91, ssShift}, {true, 69, ssShift}, {false, 69, ssShift}, {false, 91, ssShift}},
       {"key lw=69"}},
      {"Shift+right Win+E one rw",
       false,
       {{true, 92, ssShift}, {true, 69, ssShift}, {false, 69, ssShift}, {false, 92, 0}},
       {"key rw=69"}},
      {"Shift+Win alone", false, {{true, 91, ssShift}, {false, 91, ssShift}}, {"key s=WIN"}},
      {"Shift+right Win alone", false, {{true, 92, ssShift}, {false, 92, 0}}, {"key s=RWIN"}},
      {"Win without Shift", false, {{true, 91, 0}, {true, 69, 0}, {false, 69, 0}, {false, 91, 0}},
       {"key d=69", "key u=69"}},
      // A key already down when the Windows key is marked still comes up on the host.
      {"letter held before Shift+Win",
       false,
       {{true, 65, 0}, {true, 91, ssShift}, {false, 65, ssShift}, {false, 91, ssShift}},
       {"key d=65", "key u=65", "key s=WIN"}},
      {"Delete down alone, up with Ctrl+Alt", false, {{true, 46, 0}, {false, 46, kCA}}, {"key d=46", "key u=46"}},
      {"Caps Lock without MapKeys", false, {{true, 20, 0}, {false, 20, 0}}, {"key d=20", "key u=20"}},
      {"Caps Lock with MapKeys", true, {{true, 20, 0}, {false, 20, 0}, {true, 144, 0}, {false, 144, 0}}, {}},
      // MapKeys without a keyboard layout: key codes.
      {"MapKeys, no layout", true, {{true, 65, 0}, {false, 65, 0}}, {"key d=65", "key u=65"}},
  });
}

TEST(DesktopControl, MouseSpecialKeysAndSettingsBatches) {
  Session s;
  auto sent = s.Sent([&] {
    // The button is named in the message ("d=" or "u=" with a number); the shift state passed here
    // does not appear in it.
    s.ctl.SendMouseDown(kHost, 10, 20, ssLeft, TPxMouseButton::Left);
    s.ctl.SendMouseUp(kHost, 11, 21, 0, TPxMouseButton::Right);
    s.ctl.SendMouseDown(kHost, 1, 2, 0, TPxMouseButton::Middle);
    s.ctl.SendMouseMove(kHost, 300, 400, 0);
    s.ctl.SendMouseWheel(kHost, -120, 0);
    s.ctl.Send_FileCopy(kHost);
    s.ctl.Send_ShowDesktop(kHost);
    // One batch, every setter: one message.
    s.ctl.ChgDesktop_Begin();
    s.ctl.ChgDesktop_ColorLimit(rdColor16bit, kHost);
    s.ctl.ChgDesktop_ColorLowLimit(rd_Color9bit, kHost);
    s.ctl.ChgDesktop_ColorReducePercent(40, kHost);
    s.ctl.ChgDesktop_FrameRate(rdFrames25, kHost);
    s.ctl.ChgDesktop_SendScreenInBlocks(rdBlocks4, kHost);
    s.ctl.ChgDesktop_SendScreenRefineBlocks(rdBlocks2, kHost);
    s.ctl.ChgDesktop_SendScreenRefineDelay(3, kHost);
    s.ctl.ChgDesktop_SendScreenSizeLimit(rdBlock64KB, kHost);
    s.ctl.ChgDesktop_UseMirrorDriver(true, kHost);
    s.ctl.ChgDesktop_UseMouseDriver(false, kHost);
    s.ctl.ChgDesktop_CaptureAllMonitors(true, kHost);
    s.ctl.ChgDesktop_CaptureLayeredWindows(false, kHost);
    s.ctl.ChgDesktop_End(kHost);
    // A setter alone is its own batch.
    s.ctl.ChgDesktop_FrameRate(rdFrameSleep500, kHost);
  });
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "mouse d=1 x=10 y=20",
                      "mouse u=2 x=11 y=21",
                      "mouse d=3 x=1 y=2",
                      "mouse x=300 y=400",
                      "mouse w=-120",
                      "key s=COPY",
                      "key s=SDESK",
                      "chgdesk color=1 colorlow=2 colorpercent=40 frame=3 scrblocks=3 scrblocks2=1 scr2delay=3 "
                      "scrlimit=10 mirror=true mouse=false monitors=true layered=false",
                      "chgdesk frame=20",
                  }));

  // A batch without a host name is an error, and the next batch starts afresh.
  s.ctl.ChgDesktop_Begin();
  // This batch has a colour limit, but ending it without a host name throws. The next setter alone
  // then sends only its own field, so the failed batch is gone.
  s.ctl.ChgDesktop_ColorLimit(rdColor8bit, kHost);
  try {
    s.ctl.ChgDesktop_End(u"");
    FAIL() << "no error";
  } catch (const EPxInfo& e) {
    EXPECT_STREQ(e.what(), "UserName required in the ChgDesktop_End method.");
  }
  EXPECT_EQ(s.Sent([&] { s.ctl.ChgDesktop_UseMirrorDriver(false, kHost); }),
            std::vector<std::string>{"chgdesk mirror=false"});

  // Without a client a batch is dropped quietly.
  TPxPDesktopControl lone;
  // A module with no client drops the batch, and `ChgDesktop_End` does not throw even with an
  // empty name.
  lone.ChgDesktop_Begin();
  lone.ChgDesktop_FrameRate(rdFrames1, u"");
  EXPECT_NO_THROW(lone.ChgDesktop_End(u""));
}

// ---------------------------------------------------------------- X11: layout and clipboard

TEST(DesktopControlX11, KeyboardLayoutReadsTheUsKeymapAndTheLockState) {
  test::XvfbServer server(64, 64);
  auto session = platform::DesktopSession::Create(server.DisplayName());
  auto layout = platform::KeyboardLayout::Create(session);
  // `CharactersOf` takes a key code and a Shift flag. Keys that type no character, and code 0,
  // give an empty string.
  EXPECT_EQ(layout->CharactersOf(65, false), u"a");
  EXPECT_EQ(layout->CharactersOf(65, true), u"A");
  EXPECT_EQ(layout->CharactersOf(49, true), u"!");
  EXPECT_EQ(layout->CharactersOf(0xBF, false), u"/");
  EXPECT_EQ(layout->CharactersOf(112, false), u"");  // F1
  EXPECT_EQ(layout->CharactersOf(13, false), u"");   // Return: a key, not a character
  EXPECT_EQ(layout->CharactersOf(16, false), u"");   // Shift
  EXPECT_EQ(layout->CharactersOf(0, false), u"");
  // `VirtualKeyOf` maps both cases of a letter to the same key and returns 0 for characters the
  // layout cannot type.
  EXPECT_EQ(layout->VirtualKeyOf(u'a'), 65);
  EXPECT_EQ(layout->VirtualKeyOf(u'A'), 65);
  EXPECT_EQ(layout->VirtualKeyOf(u'!'), 49);
  EXPECT_EQ(layout->VirtualKeyOf(u'0'), 48);
  EXPECT_EQ(layout->VirtualKeyOf(u'\u4E2D'), 0);
  EXPECT_EQ(layout->VirtualKeyOf(u'\r'), 0);

  // Caps Lock on the viewer's keyboard changes the letters, not the keys.
  auto injector = platform::InputInjector::Create(session);
  // Caps Lock is pressed and released through the injector, then the test waits until the lock
  // state reads on.
  injector->Key(20, true);
  injector->Key(20, false);
  ASSERT_TRUE(test::WaitUntil([&] { return injector->CapsLockOn(); }));
  // With the lock on, letters come out in upper case without Shift; digits do not change.
  EXPECT_EQ(layout->CharactersOf(65, false), u"A");
  EXPECT_EQ(layout->CharactersOf(49, false), u"1");
  EXPECT_EQ(layout->VirtualKeyOf(u'A'), 65);
}

TEST(DesktopControlX11, MapKeysTypesWhatTheViewersLayoutShows) {
  test::XvfbServer server(64, 64);
  Session s;
  // The layout reads the keymap of the private Xvfb display, which is created before the session.
  s.ctl.setKeyboardLayout(platform::KeyboardLayout::Create(platform::DesktopSession::Create(server.DisplayName())));
  // Cases: with a layout, a character key sends one "p" message on going down and nothing on
  // release, and the Shift state is the one at key down. Enter and shortcuts with Ctrl go as plain
  // key codes, and Caps Lock sends nothing.
  RunKeyCases(s, {
      {"A types a, release sends nothing", true, {{true, 65, 0}, {false, 65, 0}}, {"key p=a(w) k=65"}},
      {"Shift+1 types !", true, {{true, 49, ssShift}, {false, 49, ssShift}}, {"key p=!(w) k=49"}},
      {"Shift released first", true, {{true, 65, ssShift}, {false, 65, 0}}, {"key p=A(w) k=65"}},
      {"Enter goes as a key", true, {{true, 13, 0}, {false, 13, 0}}, {"key d=13", "key u=13"}},
      {"Ctrl+A is a shortcut", true, {{true, 65, ssCtrl}, {false, 65, ssCtrl}}, {"key d=65", "key u=65"}},
      {"Ctrl released before A", true, {{true, 65, ssCtrl}, {false, 65, 0}}, {"key d=65", "key u=65"}},
      {"Caps Lock stays local", true, {{true, 20, 0}, {false, 20, 0}}, {}},
      {"without MapKeys", false, {{true, 65, 0}, {false, 65, 0}}, {"key d=65", "key u=65"}},
  });
}

TEST(DesktopControlX11, ClipboardIsEmptiedOnOpenOfferedOnControlAndTakenFromTheHost) {
  test::XvfbServer server(64, 64);
  auto session = platform::DesktopSession::Create(server.DisplayName());
  std::shared_ptr<platform::Clipboard> clip = platform::Clipboard::Create(session);
  // Two clipboard formats. The test needs only that writing them leaves the clipboard non-empty.
  const std::vector<platform::TPxClipboardFormat> hello{{"", 13, std::string("h\0i\0\0\0", 6)}, {"", 1, {"hi\0", 3}}};
  clip->Write(hello);
  ASSERT_FALSE(clip->Read().empty());

  Session s;
  s.ctl.setClipboard(clip);
  // Opening the desktop must empty the local clipboard and leave the host's clipboard text empty.
  s.Admit();  // Open
  EXPECT_TRUE(clip->Read().empty());
  EXPECT_EQ(s.ctl.ClipboardOf(kHost), "");

  // Control taken: the local clipboard goes to the host once.
  clip->Write(hello);
  const std::string text = ReadClipboardText(*clip);
  // Taking control sends the local clipboard text to the host once and keeps it as that host's
  // text. Taking control again sends nothing.
  EXPECT_EQ(s.Sent([&] { s.ctl.ControlStart(kHost); }), std::vector<std::string>{"cbrd s=" + text});
  EXPECT_EQ(s.ctl.ClipboardOf(kHost), text);
  EXPECT_EQ(s.Sent([&] { s.ctl.ControlStart(kHost); }), std::vector<std::string>{});

  // The host's clipboard arrives and replaces the local one.
  const std::string hostText = ClipboardFormatsToText({{"", 1, {"yo\0", 3}}});
  auto cbrd = std::make_unique<TPxFunctionInfo>(u"cbrd");
  cbrd->setAsString(u"s", hostText);
  s.host.cli.SendToUser(nullptr, kViewer, std::move(cbrd));
  // The host's clipboard replaces the text kept for that host and is written to the local
  // clipboard, where format 1 must begin with "yo".
  ASSERT_TRUE(s.Wait([&] { return s.ctl.ClipboardOf(kHost) == hostText; }));
  bool found = false;
  for (const auto& f : clip->Read()) found = found || (f.number == 1 && f.data.rfind("yo", 0) == 0);
  EXPECT_TRUE(found);

  // A text that does not decode is kept for the host but leaves the local clipboard alone.
  cbrd = std::make_unique<TPxFunctionInfo>(u"cbrd");
  cbrd->setAsString(u"s", "garbage");
  s.host.cli.SendToUser(nullptr, kViewer, std::move(cbrd));
  // Text that does not decode is still kept as the host's text, but the local clipboard keeps its
  // current content.
  ASSERT_TRUE(s.Wait([&] { return s.ctl.ClipboardOf(kHost) == "garbage"; }));
  EXPECT_FALSE(clip->Read().empty());
}

// A viewer's link let go, by its owner or its own error handler, while a notification runs in it.
TEST(DesktopControl, ALinkLetGoDuringANotificationIsNeverTouchedAgain) {
  // The same check runs three times, each time with a different party letting the link go while a
  // notification is running in it.
  for (LinkDetacher who :
       {LinkDetacher::MainThreadMeanwhile, LinkDetacher::HandlerOnMainThread, LinkDetacher::HandlerOnWorker})
    DetachWhileANotificationRuns<TPxPDesktopControl, TPxPDesktopControlUI>(who);
}

}  // namespace
}  // namespace px
