// The desktop host module on a real gateway and a real X display: admission and first
// pictures, updates, input rights, settings changes, clipboards and stored parameters. The
// viewers are plain gateway clients with a module that records what the host sends them.
#include <gtest/gtest.h>

#include <atomic>

#include <map>
#include <set>
#include <thread>

#include "../../gateway/gate_peer.h"
#include "desktop/codec/screen_decoder.h"
#include "desktop/codec/update_stream.h"
#include "desktop/codec/screen_image.h"
#include "desktop/host/desktop_host.h"
#include "desktop/input/clipboard_text.h"
#include "platform/clipboard.h"
#include "platform/desktop_session.h"
#include "x11_test_env.h"

namespace px {
namespace {

using namespace px::testing;
using test::TestXClient;
using test::XvfbServer;

// Keeps every message it receives as code text.
class DeskRecorder : public TPxPModule {
 public:
  ~DeskRecorder() override { setClient(nullptr); }
  void DoDataFromUser(TPxHttpConnection*, const PxText&, TPxFunctionInfo& msg) override {
    std::lock_guard l(mu_);
    msgs_.push_back(msg.toCode());
  }
  // The messages named fn (having field, when given), in arrival order.
  std::vector<std::unique_ptr<TPxFunctionInfo>> With(const char16_t* fn, const char16_t* field = nullptr) const {
    std::lock_guard l(mu_);
    std::vector<std::unique_ptr<TPxFunctionInfo>> out;
    for (const std::string& code : msgs_) {
      auto f = TPxFunctionInfo::FromCode(code);
      if (f->FunctionName() == fn && (!field || !f->isNull(field))) out.push_back(std::move(f));
    }
    return out;
  }
  int Count(const char16_t* fn, const char16_t* field = nullptr) const {
    return static_cast<int>(With(fn, field).size());
  }
  // How many "next" updates arrived before first picture number n (1-based): those are
  // already in that picture.
  std::size_t NextsBeforeInit(int n) const {
    std::size_t nexts = 0;
    for (const auto& f : With(u"desk")) {
      if (!f->isNull(u"init") && --n == 0) break;
      if (!f->isNull(u"next")) ++nexts;
    }
    return nexts;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> msgs_;
};

// Runs `act` on the host's receiving thread at the end of the batch in which `joiner` came
// into "idesk", before the desktop module (registered later) serves the joiner there.
class AtJoinersBatchEnd : public TPxPModule {
 public:
  AtJoinersBatchEnd(std::u16string joiner, std::function<void()> act)
      : joiner_(std::move(joiner)), act_(std::move(act)) {}
  ~AtJoinersBatchEnd() override { setClient(nullptr); }
  void DoUserJoinedMyGroup(TPxHttpConnection* s,
                           const PxText& group,
                           const TPxRecord* info,
                           const PxText& user) override {
    TPxPModule::DoUserJoinedMyGroup(s, group, info, user);
    if (group == u"idesk" && user == joiner_)
      due_ = true;
  }
  void DoReceiveStop(TPxHttpConnection*) override {
    if (std::exchange(due_, false))
      act_();
  }

 private:
  std::u16string joiner_;
  std::function<void()> act_;
  bool due_ = false;  // the receiving thread's own
};

struct Viewer {
  Viewer(std::uint16_t port, const std::u16string& name) : peer(port, name, false, true), user(name) {
    rec.setClient(&peer.cli);
    peer.cli.setActive(true);
  }
  GatePeer peer;
  DeskRecorder rec;
  std::u16string user;
};

// What a "tdesk" viewer's updates carried: tiles, block streams, the lossy form, moves.
struct TileUpdates {
  int tiles = 0, blocks = 0, lossy = 0, moves = 0;
};

// Follows a "tdesk" viewer's stream from where it stands. False when the stream broke.
bool FollowTiles(Viewer& v, TPxScreenDecoder& d, TPxUpdateInflater& stream, std::size_t& at, TileUpdates& seen) {
  const auto updates = v.rec.With(u"desk", u"nz");
  for (; at < updates.size(); ++at) {
    std::string text;
    const auto& m = *updates[at];
    if (stream.Unpack(m.asInteger(u"g"), m.asInteger(u"n"), m.asString(u"nz"), text) != TPxUpdateInflater::Result::Text)
      return false;
    const auto rec = TPxRecord::FromCode(text);
    seen.tiles += !rec->isNull(u"tl");
    seen.blocks += !rec->isNull(u"scr");
    seen.lossy += !rec->isNull(u"jp");
    seen.moves += !rec->isNull(u"mv");
    d.SetScreenData(rec.get());
  }
  return true;
}

// A "tdesk" viewer and where it stands in the group's stream.
struct TileViewer {
  explicit TileViewer(std::unique_ptr<Viewer> viewer) : v(std::move(viewer)) {}
  bool Follow() { return FollowTiles(*v, picture, stream, at, seen); }
  std::unique_ptr<Viewer> v;
  TPxScreenDecoder picture;
  TPxUpdateInflater stream;
  std::size_t at = 0;
  TileUpdates seen;
};

// A screen update applied to a viewer's picture; the picture compared with the display.
::testing::AssertionResult Matches(const TPxScreenDecoder& d, TestXClient& x) {
  const TPxScreenImage* img = d.Image();
  if (!img) return ::testing::AssertionFailure() << "no picture";
  if (img->Width != x.width() || img->Height != x.height())
    return ::testing::AssertionFailure() << "picture " << img->Width << "x" << img->Height;
  std::vector<std::uint32_t> got(static_cast<std::size_t>(img->Width) * img->Height);
  ConvertToRgb32(*img, got.data());
  const std::vector<std::uint32_t> screen = x.ReadRoot(0, 0, img->Width, img->Height);
  for (std::size_t i = 0; i < got.size(); ++i)
    if ((got[i] & 0xFFFFFF) != screen[i])
      return ::testing::AssertionFailure() << "first difference at pixel " << i % img->Width << ","
                                           << i / img->Width;
  return ::testing::AssertionSuccess();
}

void Apply(TPxScreenDecoder& d, const TPxFunctionInfo& msg, const char16_t* field) {
  const std::string text = msg.asString(field);
  if (text.empty()) return;
  d.SetScreenData(TPxRecord::FromCode(text).get());
}

// UTF-16LE text with its final zero, as clipboard format 13.
platform::TPxClipboardFormat TextFormat(const std::u16string& s) {
  std::string bytes;
  for (char16_t c : s + u'\0') {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return {"", 13, bytes};
}

// The format-13 text in a clipboard text ("" when none).
std::u16string TextOf(const std::string& clipboardText) {
  for (const auto& f : ClipboardTextToFormats(clipboardText)) {
    if (!f.name.empty() || f.number != 13) continue;
    std::u16string s;
    for (std::size_t i = 0; i + 1 < f.data.size(); i += 2)
      s.push_back(static_cast<char16_t>(static_cast<unsigned char>(f.data[i]) | static_cast<unsigned char>(f.data[i + 1]) << 8));
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
  }
  return {};
}

class DesktopHost : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320, kHeight = 240;

  void SetUp() override {
    xvfb = std::make_unique<XvfbServer>(kWidth, kHeight);
    x = std::make_unique<TestXClient>(xvfb->DisplayName());
    host = std::make_unique<GatePeer>(gw.Port(), HostName("A0000000000000A1"), true, true);
    desk.setDisplayName(xvfb->DisplayName());
    desk.setGColorLimit(rdColor32bit);  // lossless, so pictures compare exactly
    desk.OnLog = [this](const std::string& l) { log.Add(l); };
    desk.OnUserJoined = [this](TPxPModule*, const PxText& u) { log.Add("joined " + toUtf8(u)); };
    desk.OnUserLeft = [this](TPxPModule*, const PxText& u) { log.Add("left " + toUtf8(u)); };
  }
  void TearDown() override {
    host->cli.Stop();
    desk.setClient(nullptr);
  }

  void StartHost() {
    desk.setClient(&host->cli);
    host->cli.setActive(true);
    ASSERT_TRUE(Started(loop, *host));
    ASSERT_TRUE(desk.HasCapture()) << desk.LastError();
  }

  std::unique_ptr<Viewer> AddViewer(const char* hid) {
    auto v = std::make_unique<Viewer>(gw.Port(), HostName(hid));
    EXPECT_TRUE(Started(loop, v->peer));
    return v;
  }

  void Send(Viewer& v, const char16_t* fn, const std::function<void(TPxFunctionInfo&)>& fill = {}) {
    auto m = std::make_unique<TPxFunctionInfo>(fn);
    if (fill) fill(*m);
    v.peer.cli.SendToUser(nullptr, host->cli.LoginUserName(), std::move(m));
  }

  // Asks for the desktop and waits for first picture number n (1-based).
  bool View(Viewer& v, int n = 1) {
    Send(v, u"desk");
    return WaitFor(loop, [&] { return v.rec.Count(u"desk", u"init") >= n; });
  }

  bool InDesk(Viewer& v) {
    return WaitFor(loop, [&] { return desk.IsSubscriber(v.user); });
  }

  // Applies every update after the first picture until the picture equals the screen.
  bool CatchesUp(Viewer& v, TPxScreenDecoder& d, std::size_t& applied) {
    return WaitFor(loop, [&] {
      const auto next = v.rec.With(u"desk", u"next");
      for (; applied < next.size(); ++applied) Apply(d, *next[applied], u"next");
      return static_cast<bool>(Matches(d, *x));
    });
  }

  void DrawPattern(std::uint32_t seed) { x->DrawPattern(kWidth, kHeight, seed); }

  // A viewer that asked for tiles, and for `option` ("jp", "mv") too when given, watching
  // through "tdesk" with its first picture applied; null when it did not get there.
  std::unique_ptr<TileViewer> JoinTiles(const char* hid, const char16_t* option = nullptr) {
    auto t = std::make_unique<TileViewer>(AddViewer(hid));
    Send(*t->v, u"deskcaps", [&](TPxFunctionInfo& m) {
      m.setAsBoolean(u"tl", true);
      if (option)
        m.setAsBoolean(option, true);
    });
    if (!View(*t->v) || !WaitFor(loop, [&] { return t->v->peer.log.Count("added-to tdesk") == 1; }))
      return nullptr;
    Apply(t->picture, *t->v->rec.With(u"desk", u"init")[0], u"init");
    return t;
  }

  // Follows a tile viewer's stream until its picture equals the screen.
  bool CatchesUp(TileViewer& t) {
    return WaitFor(loop, [&] { return t.Follow() && Matches(t.picture, *x); });
  }

  // The same for a viewer that watched through a restart of the stream.
  bool EndsExact(TileViewer& t) {
    return WaitFor(loop, [&] {
      t.Follow();
      return static_cast<bool>(Matches(t.picture, *x));
    });
  }

  TestGateway gw;
  TPxEventLoop loop;
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<TestXClient> x;
  std::unique_ptr<GatePeer> host;
  TPxPDesktopHost desk;
  EventLog log;
};

TEST_F(DesktopHost, FirstPictureIsTheScreenAndChangesFollowAsNext) {
  DrawPattern(7);
  StartHost();
  auto v = AddViewer("B0000000000000B1");
  ASSERT_TRUE(View(*v));
  const auto init = v->rec.With(u"desk", u"init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_FALSE(init[0]->isNull(u"cur"));
  TPxScreenDecoder d;
  Apply(d, *init[0], u"init");
  EXPECT_TRUE(Matches(d, *x));
  ASSERT_TRUE(InDesk(*v));
  EXPECT_EQ(log.Count("joined " + toUtf8(v->user)), 1);
  EXPECT_TRUE(WaitFor(loop, [&] { return v->peer.log.Count("added-to desk") == 1; }));

  x->FillRect(40, 30, 90, 60, 0xC02010);
  x->Sync();
  std::size_t applied = 0;
  EXPECT_TRUE(CatchesUp(*v, d, applied));
  EXPECT_EQ(v->rec.Count(u"desk", u"init"), 1);
}

// A viewer that announces tiles watches through "tdesk" and gets tiles in the group's
// deflate stream; one that does not gets exactly the block streams through "desk". Both
// pictures follow the same screen.
TEST_F(DesktopHost, EachViewerGetsTheFormItAnnounced) {
  DrawPattern(3);
  StartHost();
  auto tiles = AddViewer("B0000000000000B1");
  auto plain = AddViewer("B0000000000000B2");
  Send(*tiles, u"deskcaps", [](TPxFunctionInfo& m) { m.setAsBoolean(u"tl", true); });
  ASSERT_TRUE(View(*tiles));
  ASSERT_TRUE(View(*plain));
  ASSERT_TRUE(WaitFor(loop, [&] { return tiles->peer.log.Count("added-to tdesk") == 1; }));
  ASSERT_TRUE(WaitFor(loop, [&] { return plain->peer.log.Count("added-to desk") == 1; }));
  const auto caps = tiles->rec.With(u"deskcaps");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_TRUE(caps[0]->asBoolean(u"tl"));
  EXPECT_EQ(caps[0]->FieldCount(), 1) << "a viewer that did not announce more hears of nothing more";
  EXPECT_EQ(plain->rec.Count(u"deskcaps"), 0);

  TPxScreenDecoder dt, dp;
  Apply(dt, *tiles->rec.With(u"desk", u"init")[0], u"init");
  Apply(dp, *plain->rec.With(u"desk", u"init")[0], u"init");
  x->FillRect(40, 30, 90, 60, 0xC02010);
  DrawPattern(9);
  x->Sync();
  std::size_t ap = 0, at = 0;
  EXPECT_TRUE(CatchesUp(*plain, dp, ap));
  EXPECT_EQ(plain->rec.Count(u"desk", u"nz"), 0);
  TPxUpdateInflater stream;
  TileUpdates seen;
  EXPECT_TRUE(WaitFor(loop, [&] { return FollowTiles(*tiles, dt, stream, at, seen) && Matches(dt, *x); }));
  EXPECT_EQ(tiles->rec.Count(u"desk", u"next"), 0);
  EXPECT_GT(seen.tiles, 0);
  EXPECT_EQ(seen.blocks, 0);
}

// Grainy colour waves, shifted a little per frame: a playing video to the host.
void DrawVideoFrame(TestXClient& x, int shift) {
  const int w = 192, h = 128;
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  std::uint32_t seed = 3;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>(seed >> 28);
      auto c = [&](int f) { return static_cast<std::uint32_t>((((i + shift) * f + y * 2) & 0xEF) + grain); };
      px[static_cast<std::size_t>(y) * w + i] = c(3) << 16 | c(2) << 8 | c(1);
    }
  x.PutPixels(64, 64, w, h, px);
  x.Sync();
}

// A viewer that announces the lossy form gets a moving photo as JPEG and, once it is still,
// the exact screen. When a tile viewer without it joins, nobody gets JPEG any more, and that
// viewer's updates are the plain tiles.
TEST_F(DesktopHost, LossyTilesOnlyWhileEveryTileViewerReadsThem) {
  DrawPattern(5);
  StartHost();
  auto lossy = JoinTiles("B0000000000000B1", u"jp");
  ASSERT_TRUE(lossy);
  const auto caps = lossy->v->rec.With(u"deskcaps");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_TRUE(caps[0]->asBoolean(u"jp"));
  for (int frame = 1; frame <= 20; ++frame) {
    DrawVideoFrame(*x, frame * 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(CatchesUp(*lossy));
  EXPECT_GT(lossy->seen.lossy, 0);

  auto exact = JoinTiles("B0000000000000B2");
  ASSERT_TRUE(exact);
  // Its stream starts at the joining restart; the lossy viewer follows the new generation too.
  ASSERT_TRUE(CatchesUp(*exact));
  const int before = lossy->seen.lossy;
  for (int frame = 21; frame <= 40; ++frame) {
    DrawVideoFrame(*x, frame * 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(CatchesUp(*exact));
  EXPECT_TRUE(EndsExact(*lossy));
  EXPECT_EQ(exact->seen.lossy, 0);
  EXPECT_EQ(lossy->seen.lossy, before);
}

// A terminal at (16, 16): 16 lines of 13 rows, glyphs from the line's number.
constexpr int kTermX = 16, kTermY = 16, kTermW = 256, kTermLines = 16;

void DrawTerminalLines(TestXClient& x, int y, int firstLine, int lines) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(kTermW) * lines * 13);
  for (int r = 0; r < lines * 13; ++r) {
    const int line = firstLine + r / 13, scan = r % 13;
    for (int i = 0; i < kTermW; ++i) {
      const std::uint32_t s =
          (static_cast<std::uint32_t>(line) * 2654435761u ^ static_cast<std::uint32_t>(i / 6) * 40503u) * 1664525u +
          1013904223u;
      const bool ink = scan >= 2 && scan <= 10 && ((s >> (scan + i % 6)) & 1);
      px[static_cast<std::size_t>(r) * kTermW + i] = ink ? 0x102030 : 0xF0F0E0;
    }
  }
  x.PutPixels(kTermX, y, kTermW, lines * 13, px);
}

// Scrolls the terminal up a line as a terminal does: one copy, then the new bottom line.
void ScrollTerminal(TestXClient& x, int& firstLine) {
  x.ScrollRect(kTermX, kTermY + 13, kTermW, (kTermLines - 1) * 13, -13);
  ++firstLine;
  DrawTerminalLines(x, kTermY + (kTermLines - 1) * 13, firstLine + kTermLines - 1, 1);
  x.Sync();
}

// A viewer that announces moves gets a scrolling terminal as moves and ends exact. When a
// tile viewer without them joins, nobody gets moves any more, and that viewer's updates are
// the plain tiles.
TEST_F(DesktopHost, MovesOnlyWhileEveryTileViewerReadsThem) {
  DrawPattern(5);
  int line = 0;
  DrawTerminalLines(*x, kTermY, line, kTermLines);
  x->Sync();
  StartHost();
  auto moving = JoinTiles("B0000000000000B1", u"mv");
  ASSERT_TRUE(moving);
  const auto caps = moving->v->rec.With(u"deskcaps");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_TRUE(caps[0]->asBoolean(u"mv"));
  for (int i = 0; i < 10; ++i) {
    ScrollTerminal(*x, line);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_TRUE(CatchesUp(*moving));
  EXPECT_GT(moving->seen.moves, 0);

  auto plain = JoinTiles("B0000000000000B2");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->v->rec.With(u"deskcaps")[0]->FieldCount(), 1) << "no \"mv\" for a viewer that did not ask";
  ASSERT_TRUE(CatchesUp(*plain));
  const int before = moving->seen.moves;
  for (int i = 0; i < 10; ++i) {
    ScrollTerminal(*x, line);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_TRUE(CatchesUp(*plain));
  EXPECT_TRUE(EndsExact(*moving));
  EXPECT_EQ(plain->seen.moves, 0);
  EXPECT_EQ(moving->seen.moves, before);
}

TEST_F(DesktopHost, OnlyControllersInDeskReachTheInput) {
  const std::u16string kController = HostName("C0000000000000C1");
  host->cli.setGSuperUsers({kController});
  desk.setGAllowControl(false);  // plain users view only; super users control
  StartHost();
  x->CreateInputWindow(0, 0, kWidth, kHeight, 0xFFFFFF);
  x->DiscardEvents();
  auto clip = platform::Clipboard::Create(platform::DesktopSession::Create(xvfb->DisplayName()));
  clip->Write({TextFormat(u"secret")});

  auto watcher = AddViewer("B0000000000000B2");
  auto controller = AddViewer("C0000000000000C1");
  ASSERT_TRUE(View(*watcher));
  ASSERT_TRUE(View(*controller));
  ASSERT_TRUE(InDesk(*watcher));
  ASSERT_TRUE(InDesk(*controller));

  // The watcher's input, clipboard request and settings change are all dropped; its second
  // request for a picture tells when they have been handled.
  Send(*watcher, u"mouse", [](TPxFunctionInfo& m) { m.setAsInteger(u"d", 1), m.setAsInteger(u"x", 20), m.setAsInteger(u"y", 20); });
  Send(*watcher, u"mouse", [](TPxFunctionInfo& m) { m.setAsInteger(u"u", 1), m.setAsInteger(u"x", 20), m.setAsInteger(u"y", 20); });
  Send(*watcher, u"key", [](TPxFunctionInfo& m) { m.setAsString(u"p", "zz"), m.setAsInteger(u"k", 0); });
  Send(*watcher, u"gcbrd");
  Send(*watcher, u"chgdesk", [](TPxFunctionInfo& m) { m.setAsInteger(u"frame", rdFrames10); });
  ASSERT_TRUE(View(*watcher, 2));
  EXPECT_FALSE(x->WaitForEvent([](const test::XEvent&) { return true; }, 300ms)) << "input from a watcher";
  EXPECT_EQ(watcher->rec.Count(u"cbrd"), 0);
  EXPECT_EQ(desk.GFrameRate(), rdFramesMax);
  EXPECT_EQ(desk.CaptureCount(), 1);

  // Malformed input from the controller is ignored; its click and typing arrive.
  Send(*controller, u"mouse", [](TPxFunctionInfo& m) { m.setAsInteger(u"d", 7), m.setAsInteger(u"x", 5), m.setAsInteger(u"y", 5); });
  Send(*controller, u"mouse", [](TPxFunctionInfo& m) { m.setAsString(u"d", "1"), m.setAsInteger(u"x", 5), m.setAsInteger(u"y", 5); });
  Send(*controller, u"mouse", [](TPxFunctionInfo& m) { m.setAsInteger(u"d", 1); });  // no point
  Send(*controller, u"key", [](TPxFunctionInfo& m) { m.setAsInteger(u"p", 65); });
  Send(*controller, u"cbrd", [](TPxFunctionInfo& m) { m.setAsString(u"s", "not a data set"); });
  Send(*controller, u"mouse", [](TPxFunctionInfo& m) { m.setAsInteger(u"d", 1), m.setAsInteger(u"x", 120), m.setAsInteger(u"y", 90); });
  Send(*controller, u"mouse", [](TPxFunctionInfo& m) { m.setAsInteger(u"u", 1), m.setAsInteger(u"x", 120), m.setAsInteger(u"y", 90); });
  Send(*controller, u"key", [](TPxFunctionInfo& m) { m.setAsWideString(u"p", u"hi"), m.setAsInteger(u"k", 0); });

  const auto press = x->WaitForEvent([](const test::XEvent& e) { return e.type() == XCB_BUTTON_PRESS; });
  ASSERT_TRUE(press);
  EXPECT_EQ(press->as<xcb_button_press_event_t>().detail, 1);
  EXPECT_EQ(press->as<xcb_button_press_event_t>().root_x, 120);
  EXPECT_EQ(press->as<xcb_button_press_event_t>().root_y, 90);
  ASSERT_TRUE(x->WaitForEvent([](const test::XEvent& e) { return e.type() == XCB_BUTTON_RELEASE; }));
  std::u32string typed;
  while (typed.size() < 2) {
    const auto key = x->WaitForEvent([](const test::XEvent& e) { return e.type() == XCB_KEY_PRESS; });
    ASSERT_TRUE(key);
    const auto& k = key->as<xcb_key_press_event_t>();
    if (char32_t c = x->CharacterOf(k.detail, k.state)) typed.push_back(c);
  }
  EXPECT_EQ(typed, U"hi");
  EXPECT_EQ(desk.LastMouseUser(), kController);
  EXPECT_EQ(TextOf(ReadClipboardText(*clip)), u"secret") << "an undecodable clipboard changes nothing";
}

TEST_F(DesktopHost, ControllerOutsideDeskOnlyChangesSettings) {
  StartHost();
  x->CreateInputWindow(0, 0, kWidth, kHeight, 0xFFFFFF);
  x->DiscardEvents();
  auto c = AddViewer("C0000000000000C2");
  Send(*c, u"mouse", [](TPxFunctionInfo& m) { m.setAsInteger(u"d", 1), m.setAsInteger(u"x", 20), m.setAsInteger(u"y", 20); });
  Send(*c, u"key", [](TPxFunctionInfo& m) { m.setAsString(u"p", "q"), m.setAsInteger(u"k", 0); });
  Send(*c, u"key", [](TPxFunctionInfo& m) { m.setAsString(u"s", "HDESK"); });
  Send(*c, u"key", [](TPxFunctionInfo& m) { m.setAsString(u"s", "SDESK"); });
  Send(*c, u"chgdesk", [](TPxFunctionInfo& m) { m.setAsInteger(u"frame", rdFrames10); });
  ASSERT_TRUE(WaitFor(loop, [&] { return desk.GFrameRate() == rdFrames10; }));
  EXPECT_FALSE(x->WaitForEvent(
      [](const test::XEvent& e) { return e.type() == XCB_BUTTON_PRESS || e.type() == XCB_KEY_PRESS; }, 300ms));
  // Without viewers the new settings apply at once.
  EXPECT_EQ(desk.CaptureCount(), 2);
}

TEST_F(DesktopHost, RefusedViewerGetsNothing) {
  std::mutex mu;
  std::vector<std::string> asked;
  const std::u16string kRefused = HostName("D0000000000000D1");
  desk.OnQueryAccess = [&](TPxPModule*, const PxText& u, bool& allow) {
    std::lock_guard l(mu);
    asked.push_back(toUtf8(u));
    allow = u != kRefused;
  };
  StartHost();
  auto refused = AddViewer("D0000000000000D1");
  Send(*refused, u"desk");
  ASSERT_TRUE(WaitFor(loop, [&] {
    std::lock_guard l(mu);
    return !asked.empty();
  }));
  // A viewer admitted afterwards is served after anything the refused one could have got.
  auto allowed = AddViewer("D0000000000000D2");
  ASSERT_TRUE(View(*allowed));
  ASSERT_TRUE(InDesk(*allowed));
  EXPECT_EQ(refused->rec.Count(u"desk"), 0);
  EXPECT_EQ(refused->peer.log.Count("added-to"), 0);
  EXPECT_FALSE(desk.IsSubscriber(kRefused));
}

// The access question is asked once per admission: not again when a watching viewer asks
// for a whole picture (as it does when its gateway session was lost), again once it left.
TEST_F(DesktopHost, AWatchingViewerAsksForAWholePictureWithoutAQuestion) {
  std::atomic<int> asked{0};
  desk.OnQueryAccess = [&](TPxPModule*, const PxText&, bool& allow) {
    ++asked;
    allow = true;
  };
  StartHost();
  auto v = AddViewer("F0000000000000F1");
  ASSERT_TRUE(View(*v));
  ASSERT_TRUE(InDesk(*v));
  ASSERT_TRUE(View(*v, 2));
  EXPECT_EQ(asked, 1);

  desk.Close(v->user);
  ASSERT_TRUE(WaitFor(loop, [&] { return desk.SubscriberCount() == 0; }));
  ASSERT_TRUE(View(*v, 3));
  EXPECT_EQ(asked, 2);
}

TEST_F(DesktopHost, ViewersInOneBatchShareTheFirstPictureAndLastOneLeavingClears) {
  DrawPattern(3);
  StartHost();
  auto first = AddViewer("E0000000000000E1");
  ASSERT_TRUE(View(*first));
  ASSERT_TRUE(InDesk(*first));

  x->FillRect(0, 0, 60, 60, 0x2040F0);
  x->Sync();
  auto a = AddViewer("E0000000000000E2");
  auto b = AddViewer("E0000000000000E3");
  // Both invitations in one Put, so both joins reach the host in one batch.
  host->cli.LockSender(nullptr);
  desk.Open(a->user);
  desk.Open(b->user);
  host->cli.UnLockSender(nullptr);
  ASSERT_TRUE(WaitFor(loop, [&] { return a->rec.Count(u"desk", u"init") && b->rec.Count(u"desk", u"init"); }));
  EXPECT_EQ(a->rec.With(u"desk", u"init")[0]->asString(u"init"), b->rec.With(u"desk", u"init")[0]->asString(u"init"));
  TPxScreenDecoder d;
  Apply(d, *a->rec.With(u"desk", u"init")[0], u"init");
  EXPECT_TRUE(Matches(d, *x));
  // The viewer already watching never got a second first picture, but is in step.
  EXPECT_EQ(first->rec.Count(u"desk", u"init"), 1);
  TPxScreenDecoder fd;
  Apply(fd, *first->rec.With(u"desk", u"init")[0], u"init");
  std::size_t applied = 0;
  EXPECT_TRUE(CatchesUp(*first, fd, applied));

  ASSERT_TRUE(InDesk(*a));
  ASSERT_TRUE(InDesk(*b));
  desk.Close(first->user);
  desk.Close(a->user);
  desk.Close(b->user);
  ASSERT_TRUE(WaitFor(loop, [&] { return desk.SubscriberCount() == 0; }));
  EXPECT_TRUE(WaitFor(loop, [&] { return log.Count("left ") == 3; }));

  // The next viewer gets a picture of the screen as it is now.
  DrawPattern(11);
  ASSERT_TRUE(View(*a, 2));
  TPxScreenDecoder again;
  Apply(again, *a->rec.With(u"desk", u"init")[1], u"init");
  EXPECT_TRUE(Matches(again, *x));
}

// A viewer joins while a send cycle has claimed the next batch: what was drawn before the
// joiner's picture still reaches the viewers already watching, through both forms, with
// nothing drawn afterwards to bring it.
TEST_F(DesktopHost, ViewersWatchingMissNothingWhenOneJoinsDuringASendCycle) {
  DrawPattern(3);
  AtJoinersBatchEnd cycleBusy(HostName("B0000000000000B3"), [&] {
    // What a send cycle on another thread holds between claiming the batch and taking it:
    // the claim, and a batch that goes once the receiving is done.
    host->cli.canSendNext();
    host->cli.SendPing(nullptr);
    x->FillRect(40, 30, 90, 60, 0xC02010);
    x->Sync();
  });
  cycleBusy.setClient(&host->cli);
  StartHost();
  auto plain = AddViewer("B0000000000000B1");
  ASSERT_TRUE(View(*plain));
  ASSERT_TRUE(InDesk(*plain));
  auto tiles = JoinTiles("B0000000000000B2");
  ASSERT_TRUE(tiles);
  ASSERT_TRUE(InDesk(*tiles->v));

  auto joiner = JoinTiles("B0000000000000B3");
  ASSERT_TRUE(joiner);
  EXPECT_TRUE(Matches(joiner->picture, *x));
  TPxScreenDecoder d;
  Apply(d, *plain->rec.With(u"desk", u"init")[0], u"init");
  std::size_t applied = 0;
  EXPECT_TRUE(CatchesUp(*plain, d, applied));
  EXPECT_TRUE(EndsExact(*tiles));
}

TEST_F(DesktopHost, SettingsChangeRestartsOnlyWhenSomethingChanged) {
  StartHost();
  auto v = AddViewer("F0000000000000F1");
  ASSERT_TRUE(View(*v));
  ASSERT_TRUE(InDesk(*v));
  // Same frame rate; an ordinal out of range and a field of the wrong type: nothing changes.
  Send(*v, u"chgdesk", [](TPxFunctionInfo& m) {
    m.setAsInteger(u"frame", rdFramesMax);
    m.setAsInteger(u"color", 200);
    m.setAsInteger(u"scrblocks", -1);
    m.setAsString(u"colorlow", "1");
  });
  ASSERT_TRUE(View(*v, 2));
  EXPECT_EQ(desk.CaptureCount(), 1);
  EXPECT_EQ(desk.GColorLimit(), rdColor32bit);
  EXPECT_EQ(desk.GSendScreenInBlocks(), rdBlocks1);
  EXPECT_EQ(desk.GColorLowLimit(), rd_ColorHigh);

  Send(*v, u"chgdesk", [](TPxFunctionInfo& m) { m.setAsInteger(u"frame", rdFrames25); });
  ASSERT_TRUE(WaitFor(loop, [&] { return desk.CaptureCount() == 2; }));
  EXPECT_EQ(desk.GFrameRate(), rdFrames25);
  EXPECT_TRUE(desk.IsSubscriber(v->user));

  // The viewer stays in step across the new capture.
  TPxScreenDecoder d2;
  Apply(d2, *v->rec.With(u"desk", u"init")[1], u"init");
  x->FillRect(100, 100, 80, 40, 0x10F010);
  x->Sync();
  std::size_t applied = v->rec.NextsBeforeInit(2);
  EXPECT_TRUE(CatchesUp(*v, d2, applied));
}

TEST_F(DesktopHost, ClipboardRequestRepliesOnlyWithNewsAndCopiedFilesAreHandedOn) {
  StartHost();
  auto clip = platform::Clipboard::Create(platform::DesktopSession::Create(xvfb->DisplayName()));
  clip->Write({TextFormat(u"hello")});
  auto v = AddViewer("A0000000000000B9");
  ASSERT_TRUE(View(*v));
  ASSERT_TRUE(InDesk(*v));

  Send(*v, u"gcbrd");
  ASSERT_TRUE(WaitFor(loop, [&] { return v->rec.Count(u"cbrd") == 1; }));
  const std::string got = v->rec.With(u"cbrd")[0]->asString(u"s");
  EXPECT_EQ(TextOf(got), u"hello");

  // Nothing new: no reply (the later picture shows the request was handled).
  Send(*v, u"gcbrd");
  ASSERT_TRUE(View(*v, 2));
  EXPECT_EQ(v->rec.Count(u"cbrd"), 1);

  // What the viewer sent is on the clipboard and counts as exchanged.
  clip->Write({TextFormat(u"local change")});
  Send(*v, u"cbrd", [&](TPxFunctionInfo& m) { m.setAsString(u"s", got); });
  Send(*v, u"gcbrd");
  ASSERT_TRUE(View(*v, 3));
  EXPECT_EQ(v->rec.Count(u"cbrd"), 1);
  EXPECT_EQ(TextOf(ReadClipboardText(*clip)), u"hello");

  // An emptied clipboard goes as "cbrd" without fields.
  clip->Write({});
  Send(*v, u"gcbrd");
  ASSERT_TRUE(WaitFor(loop, [&] { return v->rec.Count(u"cbrd") == 2; }));
  EXPECT_EQ(v->rec.With(u"cbrd")[1]->FieldCount(), 0);

  // Files copied with the copy keys are handed on for sending to that viewer.
  std::mutex mu;
  std::vector<std::u16string> sent;
  desk.OnSendFile = [&](const PxText& user, const PxText& file) {
    std::lock_guard l(mu);
    sent.push_back(user + u" " + file);
  };
  clip->Write({{"text/uri-list", 0, "file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n"}});
  Send(*v, u"key", [](TPxFunctionInfo& m) { m.setAsString(u"s", "COPY"); });
  ASSERT_TRUE(WaitFor(loop, [&] {
    std::lock_guard l(mu);
    return sent.size() == 2;
  }));
  EXPECT_EQ(sent[0], v->user + u" /tmp/a b.txt");
  EXPECT_EQ(sent[1], v->user + u" /tmp/c");
}

// Input never waits for the frame rate: at one frame a second a key held down on the host
// comes up as soon as the viewer lets go, round after round (a release stuck behind the
// frame pause would wait half a second on average).
TEST_F(DesktopHost, HeldKeyIsReleasedAtOnceThroughASlowFrameRate) {
  desk.setGFrameRate(rdFrames1);
  StartHost();
  auto v = AddViewer("B0000000000000B5");
  ASSERT_TRUE(View(*v));
  ASSERT_TRUE(InDesk(*v));
  static constexpr int kVkA = 65;
  const std::uint8_t keycode = x->KeycodeOf(0x61);  // the key that types "a"
  ASSERT_NE(keycode, 0);
  // The key's state on the server, which the server's own key repeat leaves alone.
  auto held = [&] {
    auto* r = xcb_query_keymap_reply(x->conn(), xcb_query_keymap(x->conn()), nullptr);
    const bool down = r && ((r->keys[keycode / 8] >> (keycode % 8)) & 1);
    std::free(r);
    return down;
  };
  for (int round = 0; round < 3; ++round) {
    Send(*v, u"key", [](TPxFunctionInfo& m) { m.setAsInteger(u"d", kVkA); });
    ASSERT_TRUE(WaitFor(loop, held));
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(held()) << "released on its own, round " << round;
    const auto letGo = std::chrono::steady_clock::now();
    Send(*v, u"key", [](TPxFunctionInfo& m) { m.setAsInteger(u"u", kVkA); });
    ASSERT_TRUE(WaitFor(loop, [&] { return !held(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - letGo, 350ms) << "round " << round;
  }
}

TEST(DesktopHostParams, StoredAndReadBackWithoutADisplay) {
  TestGateway gw;
  TPxEventLoop loop;
  const std::u16string kHost = HostName("A0000000000000A7");
  {
    GatePeer host(gw.Port(), kHost, true, true);
    TPxPDesktopHost desk;
    EventLog log;
    desk.OnLog = [&](const std::string& l) { log.Add(l); };
    desk.setDisplayName(":4999");  // nothing there: capture creation fails, and says so
    desk.setClient(&host.cli);
    host.cli.setGwStoreParams(true);
    host.cli.setActive(true);
    ASSERT_TRUE(Started(loop, host));
    EXPECT_FALSE(desk.HasCapture());
    EXPECT_FALSE(desk.LastError().empty());
    EXPECT_EQ(log.Count("DESKTOP: cannot capture the screen"), 1);

    desk.setGCaptureAllMonitors(true);  // GwStoreParams off: local only
    desk.setGwStoreParams(true);
    desk.setGAllowView(false);
    desk.setGUseMirrorDriver(true);
    desk.setGColorLowLimit(rd_Color21bit);
    desk.setGSendScreenRefineDelay(3);
    desk.setGFrameRate(rdFrames5);
    desk.setGFrameRate(rdFrames5);  // unchanged: not stored again
    ASSERT_TRUE(host.cli.PutClient().WaitForCompletion(10s));
    host.cli.Stop();
  }
  GatePeer again(gw.Port(), kHost, true, true);
  TPxPDesktopHost desk;
  desk.setDisplayName(":4999");
  desk.OnLog = [](const std::string&) {};
  desk.setGColorLimit(rdColor32bit);  // not stored: reads back as the first colour limit
  desk.setGAllowControl(false);
  desk.setGCaptureAllMonitors(true);
  desk.setGwStoreParams(true);
  desk.setClient(&again.cli);
  again.cli.setGwStoreParams(true);
  again.cli.setActive(true);
  ASSERT_TRUE(Started(loop, again));
  ASSERT_EQ(again.log.Count("params"), 1);
  const auto params = TPxRecord::FromCode(again.log.With("params")[0].substr(7));
  EXPECT_TRUE(params->asBoolean(u"NoViewDesktop"));
  EXPECT_TRUE(params->asBoolean(u"MirrorDriver"));
  EXPECT_EQ(params->asInteger(u"LowColorLimit"), rd_Color21bit);
  EXPECT_EQ(params->asInteger(u"Screen2Delay"), 3);
  EXPECT_EQ(params->asInteger(u"FrameRate"), rdFrames5);
  EXPECT_TRUE(params->isNull(u"AllMonitors"));

  EXPECT_FALSE(desk.GAllowView());
  EXPECT_TRUE(desk.GAllowControl());  // missing "NoControlDesktop" allows
  EXPECT_TRUE(desk.GUseMirrorDriver());
  EXPECT_FALSE(desk.GCaptureAllMonitors());
  EXPECT_EQ(desk.GColorLowLimit(), rd_Color21bit);
  EXPECT_EQ(desk.GSendScreenRefineDelay(), 3);
  EXPECT_EQ(desk.GFrameRate(), rdFrames5);
  EXPECT_EQ(desk.GColorLimit(), rdColor8bit);
  again.cli.Stop();
  desk.setClient(nullptr);
}

}  // namespace
}  // namespace px
