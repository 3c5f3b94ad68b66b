// Whole sessions across processes: pexaldo-gateway, pexaldo-host on a private Xvfb and
// pexaldo-view, checked from outside through the host's screen, a test window on the host
// display, the viewer's saved pictures and both displays' clipboards.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <QImage>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "session_harness.h"
#include "x11_test_env.h"

namespace px::e2e {
namespace {

using test::ShellOn;
using test::TestXClient;
using test::XEvent;
using test::XvfbServer;

// Machine id the host is started with in every test here; the two viewer ids below are also turned
// into login names through SessionHarness::LoginName to build the host's --allow options.
constexpr char kHostId[] = "A1B2C3D4E5F60718";
constexpr char kViewerA[] = "0123456789ABCDEF";
constexpr char kViewerB[] = "FEDCBA9876543210";
// Size of the private Xvfb screen; saved pictures must have exactly this size, and pixel index i
// stands for column i % kWidth, row i / kWidth.
constexpr int kWidth = 320, kHeight = 240;

// cond runs before the deadline check, so it is tried at least once even with a zero timeout, and
// one last try can come up to 50 ms after the deadline.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A decoded saved picture; rgb holds width*height pixels in the same order and format as the root
// window read back by ReadRoot, so the two can be compared index by index.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0x00RRGGBB, top row first
};

// The only picture with extension ext the viewer saved in dir (its name is the host's).
std::optional<Picture> LoadSaved(const std::filesystem::path& dir, const std::string& ext) {
  // Errors opening dir go into ec and leave an empty iteration, so a folder that is missing or
  // empty gives nullopt and a polling caller simply tries again.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // extension() includes the dot, so callers pass ".png" or ".jpg".
    if (entry.path().extension() != ext) continue;
    QImage image;
    // A file of the right extension that cannot be decoded ends the search with nullopt; other
    // entries are not tried.
    if (!image.load(QString::fromStdString(entry.path().string()))) return std::nullopt;
    // RGB32 gives every pixel as one 32-bit 0xffRRGGBB word whatever the file's own format, so
    // masking off the top byte yields 0x00RRGGBB.
    image = image.convertToFormat(QImage::Format_RGB32);
    Picture p{image.width(), image.height(), {}};
    for (int y = 0; y < p.height; ++y) {
      const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
      for (int x = 0; x < p.width; ++x) p.rgb.push_back(line[x] & 0x00FFFFFF);
    }
    return p;
  }
  return std::nullopt;
}

// The viewer draws the pointer into its copy; the tests park it in this corner box, which
// the comparisons leave out.
constexpr int kPointerBox = 32;
// Inside the box means column 288..319 and row 208..239: the last pixel, i = 239*320+319, is
// inside, while i = 319 (top right corner) is not.
bool UnderPointer(std::size_t i) { return int(i % kWidth) >= kWidth - kPointerBox && int(i / kWidth) >= kHeight - kPointerBox; }

// The size is checked first so p.rgb is only indexed when it holds 320x240 pixels; pixels in the
// pointer box may differ freely.
bool SameScreen(const Picture& p, const std::vector<std::uint32_t>& screen) {
  if (p.width != kWidth || p.height != kHeight) return false;
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (p.rgb[i] != screen[i] && !UnderPointer(i)) return false;
  }
  return true;
}

// Builds the failure text for a picture that did not match: no picture, a wrong size, or the count
// and first position of differing pixels.
std::string Describe(const std::optional<Picture>& p, const std::vector<std::uint32_t>& screen) {
  if (!p) return "no picture";
  if (p->width != kWidth || p->height != kHeight)
    return "picture is " + std::to_string(p->width) + "x" + std::to_string(p->height);
  std::size_t differ = 0, first = 0;
  // Walks from the end so that first finishes on the lowest differing index, the top-left-most
  // difference, while differ counts every difference outside the pointer box.
  for (std::size_t i = screen.size(); i-- > 0;) {
    if (p->rgb[i] != screen[i] && !UnderPointer(i)) ++differ, first = i;
  }
  std::ostringstream s;
  // With no difference at all, differ is 0 and the report shows pixel (0,0).
  s << differ << " pixels differ; first at (" << first % kWidth << "," << first / kWidth << "): picture " << std::hex
    << p->rgb[first] << ", screen " << screen[first];
  return s.str();
}

// Peak signal-to-noise ratio in dB over the red, green and blue channels of each pixel outside the
// pointer box: n counts channel samples, so sum/n is the mean squared error. Every channel off by
// 1 gives 10*log10(65025) ≈ 48.1 dB; an exact match would divide by zero, so it reports 99 dB.
double Psnr(const Picture& p, const std::vector<std::uint32_t>& screen) {
  double sum = 0, n = 0;
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (UnderPointer(i)) continue;
    for (int shift : {0, 8, 16}) {
      const double d = double((p.rgb[i] >> shift) & 0xFF) - double((screen[i] >> shift) & 0xFF);
      sum += d * d;
      ++n;
    }
  }
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / sum);
}

// Looks only at the lines captured so far, without waiting, which suits checks that a line did not
// appear.
bool HasLine(ChildProcess& p, const std::string& line) {
  for (const std::string& l : p.StdoutLines()) {
    if (l == line) return true;
  }
  return false;
}

// Puts the contents of file on the clipboard of display; xclip keeps serving it in the
// background until another program takes the clipboard or the display ends.
void ServeClipboard(const std::string& display, const std::filesystem::path& file) {
  // The path is put in single quotes for the shell; xclip's output goes to /dev/null so the xclip
  // left serving the clipboard writes nothing into the test's output.
  const std::string cmd = "DISPLAY=" + display + " xclip -selection clipboard -i '" + file.string() + "' >/dev/null 2>&1";
  // A fatal assertion inside this helper returns only from the helper; the calling test carries on
  // and then fails on its clipboard check.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Used inside Eventually, since the program that owns the clipboard on the other display may not
// have taken it yet.
std::string ReadClipboard(const std::string& display) { return ShellOn(display, "xclip -selection clipboard -o"); }

// Each test gets its own 320x240 Xvfb, an X client on it for drawing and reading the root window
// back, and a SessionHarness with its own gateway and temporary folder.
class Session : public ::testing::Test {
 protected:
  // Steps of colour with sharp blocks, in colours that every colour limit of the host keeps
  // exactly (entries of the 256-colour cube with even channels), so the picture can be
  // compared pixel for pixel. The pointer is parked in the corner box.
  void DrawScreen() {
    // x*3/kWidth picks the red column third: x = 0..106 gives 0x00, 107..213 gives 0x66, 214..319
    // gives 0xCC; y*5/kHeight gives five green bands of 48 rows, and (x+y)*3/560 gives three
    // diagonal blue bands.
    static constexpr std::uint32_t reds[] = {0x00, 0x66, 0xCC}, greens[] = {0x00, 0x2A, 0x80, 0xAA, 0xD4},
                                   blues[] = {0x00, 0x40, 0x80};
    std::vector<std::uint32_t> rgb(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint32_t r = reds[x * 3 / kWidth], g = greens[y * 5 / kHeight], b = blues[(x + y) * 3 / (kWidth + kHeight)];
        // Packed as 0x00RRGGBB, the same form ReadRoot returns and the comparisons expect.
        rgb[static_cast<std::size_t>(y) * kWidth + x] = r << 16 | g << 8 | b;
      }
    }
    client.PutPixels(0, 0, kWidth, kHeight, rgb);
    // Solid blocks over the steps give sharp edges; the third block's channels 0xCC, 0xD4 and 0x80
    // come from the same lists as the steps.
    client.FillRect(16, 16, 64, 48, 0xCC0000);
    client.FillRect(200, 150, 90, 60, 0x000080);
    client.FillRect(120, 100, 20, 20, 0xCCD480);
    // The bottom-right pixel lies inside the kPointerBox corner that SameScreen, Describe and Psnr
    // skip.
    client.WarpPointer(kWidth - 1, kHeight - 1);
    client.Sync();
  }

  // The drawn screen, served by a host that lets both viewers in without asking.
  HostProcess StartHostForTwo() {
    // Drawing comes before the host starts, so the host's first picture already holds the test
    // screen.
    DrawScreen();
    return session.StartHost(
        server.DisplayName(), kHostId,
        {"--allow", SessionHarness::LoginName(kViewerA), "--allow", SessionHarness::LoginName(kViewerB)});
  }

  // Members are built in this order and destroyed in reverse: the client connects to an existing
  // server, and the harness stops its host and viewers before the display they use goes away.
  XvfbServer server{kWidth, kHeight};
  TestXClient client{server.DisplayName()};
  SessionHarness session;
};

// ---- pictures ----------------------------------------------------------------------------

class SessionPicture : public Session, public ::testing::WithParamInterface<const char*> {};

// Runs once per host mode (block copy by default, then --mirror) and checks the lossless PNG pixel
// for pixel and the JPEG by PSNR, both before and after a change.
TEST_P(SessionPicture, SavedPictureIsTheHostScreenAndFollowsItsChanges) {
  DrawScreen();
  const std::string viewer = SessionHarness::LoginName(kViewerA);
  std::vector<std::string> hostArgs{"--allow", viewer};
  // Only a non-empty parameter ('--mirror') is passed to the host; the other case runs the host
  // with its defaults.
  if (*GetParam()) hostArgs.emplace_back(GetParam());
  const HostProcess host = session.StartHost(server.DisplayName(), kHostId, hostArgs);
  const auto dir = session.MakeDir("pictures");
  // The test later reads both a .png and a .jpg from this folder, each expected to be the only
  // file of its extension there.
  ChildProcess& view = session.StartViewer(kViewerA, host.rid, {"--save", dir.string(), "--png"});

  ASSERT_TRUE(view.WaitForLine([&](const std::string& l) { return l == "saving to " + dir.string(); }, 60s))
      << view.Transcript();
  // The host's transcript is added because a missing first picture can come from either side of
  // the session.
  ASSERT_TRUE(view.WaitForLineStartingWith("picture 1", 90s)) << view.Transcript() << host.process->Transcript();
  EXPECT_TRUE(host.process->WaitForLine([&](const std::string& l) { return l == "viewer joined: " + viewer; }, 30s))
      << host.process->Transcript();

  // Block copy may send the first picture in passes: wait for the complete one.
  std::vector<std::uint32_t> screen = client.ReadRoot(0, 0, kWidth, kHeight);
  std::optional<Picture> png;
  // png is assigned inside the poll so that, on timeout, Describe reports the last picture loaded
  // rather than nothing.
  ASSERT_TRUE(Eventually([&] { return (png = LoadSaved(dir, ".png")) && SameScreen(*png, screen); }, 60s))
      << Describe(png, screen);
  // The JPEG is lossy, so it is checked only for size and for a PSNR of at least 35 dB against the
  // same screen.
  const auto jpeg = LoadSaved(dir, ".jpg");
  ASSERT_TRUE(jpeg && jpeg->width == kWidth && jpeg->height == kHeight);
  const double psnr = Psnr(*jpeg, screen);
  EXPECT_GE(psnr, 35.0);
  // Stores the measured PSNR as a property in the test's result output.
  RecordProperty("jpeg_psnr_db", std::to_string(psnr));

  // A change in the middle of the screen, crossing block borders.
  client.FillRect(100, 70, 150, 90, 0x66AA40);
  // A strip of rows 200..201 across columns 0..287, stopping just before the pointer box at column
  // 288.
  client.FillRect(0, kHeight - 40, kWidth - kPointerBox, 2, 0xCCD400);
  client.Sync();
  // The expected screen is read back from Xvfb rather than computed, so the comparison is against
  // what the host actually sees.
  screen = client.ReadRoot(0, 0, kWidth, kHeight);
  EXPECT_TRUE(Eventually([&] { return (png = LoadSaved(dir, ".png")) && SameScreen(*png, screen); }, 60s))
      << Describe(png, screen);

  // Stop sends SIGTERM, so 0 means the viewer ends normally on it; the host should then report it
  // gone.
  EXPECT_EQ(view.Stop(), 0) << view.Transcript();
  EXPECT_TRUE(host.process->WaitForLine([&](const std::string& l) { return l == "viewer left: " + viewer; }, 30s))
      << host.process->Transcript();
}

// Instances are named BlockCopy for the empty parameter and Mirror for --mirror.
INSTANTIATE_TEST_SUITE_P(Modes, SessionPicture, ::testing::Values("", "--mirror"),
                         [](const auto& info) { return std::string(*info.param ? "Mirror" : "BlockCopy"); });

TEST_F(Session, TwoViewersJoiningTogetherGetTheSameFirstPicture) {
  const HostProcess host = StartHostForTwo();
  const auto dirA = session.MakeDir("a"), dirB = session.MakeDir("b");
  // With --frames 1 each viewer is expected to exit by itself with 0 after saving its picture, so
  // waiting for exit replaces polling the folders.
  ChildProcess& a = session.StartViewer(kViewerA, host.rid, {"--save", dirA.string(), "--png", "--frames", "1"});
  ChildProcess& b = session.StartViewer(kViewerB, host.rid, {"--save", dirB.string(), "--png", "--frames", "1"});
  ASSERT_EQ(a.WaitExit(120s), 0) << a.Transcript() << host.process->Transcript();
  ASSERT_EQ(b.WaitExit(120s), 0) << b.Transcript() << host.process->Transcript();
  const auto pa = LoadSaved(dirA, ".png"), pb = LoadSaved(dirB, ".png");
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->width, kWidth);
  EXPECT_EQ(pa->height, kHeight);
  // The whole pixel vectors must be equal, pointer box included; Describe treats a's picture as
  // the screen and reports differences outside the box.
  EXPECT_TRUE(pa->rgb == pb->rgb) << Describe(pb, pa->rgb);
}

// One viewer asks for tiles, the other does not: each gets its own form from the same host
// at once, and both pictures follow the screen pixel for pixel through changes of each kind
// the tiles code differently (two-colour text, a noisy photo, a flat fill).
TEST_F(Session, ViewersWithAndWithoutTilesBothFollowTheScreen) {
  const HostProcess host = StartHostForTwo();
  const auto dirA = session.MakeDir("tiles"), dirB = session.MakeDir("blocks");
  ChildProcess& a = session.StartViewer(kViewerA, host.rid, {"--save", dirA.string(), "--png"});
  ChildProcess& b = session.StartViewer(kViewerB, host.rid, {"--save", dirB.string(), "--png", "--no-tiles"});
  // Each viewer prints which form of updates it receives; both forms must be confirmed before any
  // picture is checked.
  ASSERT_TRUE(a.WaitForLineStartingWith("updates as tiles", 90s)) << a.Transcript() << host.process->Transcript();
  ASSERT_TRUE(b.WaitForLineStartingWith("updates as block streams", 90s)) << b.Transcript();

  // Polls until both folders hold a picture matching screen, reloading both each time, so a
  // picture that matched earlier must still match; EXPECT lets the test continue to the next
  // change after a mismatch.
  auto bothShow = [&](const std::vector<std::uint32_t>& screen) {
    std::optional<Picture> pa, pb;
    const bool same = Eventually(
        [&] {
          pa = LoadSaved(dirA, ".png");
          pb = LoadSaved(dirB, ".png");
          return pa && pb && SameScreen(*pa, screen) && SameScreen(*pb, screen);
        },
        60s);
    EXPECT_TRUE(same) << "tiles: " << Describe(pa, screen) << "; blocks: " << Describe(pb, screen);
  };
  bothShow(client.ReadRoot(0, 0, kWidth, kHeight));

  std::vector<std::uint32_t> text(static_cast<std::size_t>(150) * 60), photo(static_cast<std::size_t>(90) * 70);
  std::uint32_t seed = 5;
  // Steps seed as a linear congruential generator; its top four bits are below 5 in 5 of 16 cases,
  // so about 31% of the text pixels are black and the rest white.
  for (std::uint32_t& px : text)
    px = ((seed = seed * 1664525u + 1013904223u) >> 28) < 5 ? 0x000000 : 0xFFFFFF;
  // The photo adds noise of 0..15 per channel (the low four bits of each byte of seed >> 8) to a
  // ramp growing by 2 red, 1 green and 1 blue per column; at column 89 the ramp is 0xB25959, so
  // adding 0x0F never carries into the next channel.
  for (std::size_t i = 0; i < photo.size(); ++i)
    photo[i] = ((seed = seed * 1664525u + 1013904223u) >> 8 & 0x0F0F0F) + static_cast<std::uint32_t>(i % 90) * 0x020101;
  // Text covers 30..179 x 100..159 and the photo 190..279 x 20..89, both clear of the pointer box.
  client.PutPixels(30, 100, 150, 60, text);
  client.PutPixels(190, 20, 90, 70, photo);
  // A flat three-row fill over rows 200..202, columns 0..287.
  client.FillRect(0, kHeight - 40, kWidth - kPointerBox, 3, 0x3A6EA5);
  client.Sync();
  bothShow(client.ReadRoot(0, 0, kWidth, kHeight));

  EXPECT_EQ(a.Stop(), 0) << a.Transcript();
  EXPECT_EQ(b.Stop(), 0) << b.Transcript();
}

// ---- access and input ---------------------------------------------------------------------

struct InputCase {
  const char* name;
  const char* right;  // host option naming the viewer
  // Whether the viewer's scripted click and typing are expected to arrive at the host's window.
  bool arrives;
};

// gtest finds this printer by argument-dependent lookup and uses it to show the case by name in
// messages.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class SessionInput : public Session, public ::testing::WithParamInterface<InputCase> {};

// Key, button and motion events, the kinds scripted input could cause on the host display.
bool IsInput(const XEvent& e) {
  switch (e.type()) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
    case XCB_MOTION_NOTIFY:
      return true;
    default:
      return false;
  }
}

TEST_P(SessionInput, ScriptedClickAndTextReachTheHostWindowOnlyWithControlRights) {
  const std::string viewer = SessionHarness::LoginName(kViewerA);
  // The window spans root 40,40 to 240,160, so the script's click at 100,80 falls inside it.
  const xcb_window_t window = client.CreateInputWindow(40, 40, 200, 120, 0x4080C0);
  // Events already queued, such as those caused by creating the window, are dropped so the waits
  // below see only what the session causes.
  client.DiscardEvents();
  // GetParam().right is --allow for full control or --allow-view for viewing only, given the
  // viewer's login name.
  const HostProcess host = session.StartHost(server.DisplayName(), kHostId, {GetParam().right, viewer});
  const auto script = session.Dir() / "input.script";
  WriteFile(script, "# the window covers 40,40 to 240,160\nclick 100 80\ntype Hello, e2e!\n");
  ChildProcess& view = session.StartViewer(
      kViewerA, host.rid,
      {"--save", session.MakeDir("pictures").string(), "--script", script.string(), "--exit-after-script"});

  if (GetParam().arrives) {
    const auto click = client.WaitForEvent([](const XEvent& e) { return e.type() == XCB_BUTTON_PRESS; }, 90s);
    ASSERT_TRUE(click) << view.Transcript() << host.process->Transcript();
    const auto& press = click->as<xcb_button_press_event_t>();
    EXPECT_EQ(press.event, window);
    // Button 1, the button a scripted click uses.
    EXPECT_EQ(press.detail, 1);
    // Window-relative position: 100 - 40 = 60 across and 80 - 40 = 40 down.
    EXPECT_EQ(press.event_x, 60);
    EXPECT_EQ(press.event_y, 40);
    std::string typed;
    // Collects characters until the 11 of "Hello, e2e!" have arrived; presses for which
    // CharacterOf gives 0 are skipped, and a 30 s gap with no key press ends the loop.
    while (typed.size() < 11) {
      const auto key = client.WaitForEvent([](const XEvent& e) { return e.type() == XCB_KEY_PRESS; }, 30s);
      if (!key) break;
      const auto& k = key->as<xcb_key_press_event_t>();
      if (const char32_t c = client.CharacterOf(k.detail, k.state)) typed.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(typed, "Hello, e2e!");
    // --exit-after-script makes the viewer end by itself once the script has run.
    EXPECT_EQ(view.WaitExit(60s), 0) << view.Transcript();
  } else {
    // The script ran in full and the host saw the viewer go: everything it sent was handled.
    ASSERT_EQ(view.WaitExit(120s), 0) << view.Transcript() << host.process->Transcript();
    ASSERT_TRUE(host.process->WaitForLine([&](const std::string& l) { return l == "viewer left: " + viewer; }, 30s))
        << host.process->Transcript();
    // IsInput treats key, button and motion events alike, so any forwarded input within 2 s fails
    // the test.
    const auto event = client.WaitForEvent(IsInput, 2s);
    EXPECT_FALSE(event) << "input event " << int(event->type()) << " reached the host at "
                        << event->as<xcb_motion_notify_event_t>().root_x << ","
                        << event->as<xcb_motion_notify_event_t>().root_y;
  }
}

// Control expects the input at the window; ViewOnly expects none to reach the display.
INSTANTIATE_TEST_SUITE_P(Rights, SessionInput,
                         ::testing::Values(InputCase{"Control", "--allow", true},
                                           InputCase{"ViewOnly", "--allow-view", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, HostDecidesWhoMayView) {
  DrawScreen();
  const std::string viewer = SessionHarness::LoginName(kViewerA);
  struct Case {
    const char* what;
    std::vector<std::string> hostArgs;
    bool terminal;
    const char* answer;  // nullptr: stdin ends without an answer
    bool admitted;
  };
  // The first host allows only viewer B, so viewer A is refused without any prompt; the others
  // pass no --allow and leave the decision to the prompt or to the lack of an answer.
  const Case cases[] = {
      {"not on the allow list", {"--allow", SessionHarness::LoginName(kViewerB)}, false, "", false},
      {"answered no on the terminal", {}, true, "n\n", false},
      {"stdin ends unanswered", {}, false, nullptr, false},
      {"answered yes on the terminal", {}, true, "y\n", true},
  };
  // Gives each case its own pictures folder so the emptiness check sees only that case's viewer.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOptions options;
    // Prompt cases get the host's stdin on a pseudo-terminal, where the answer is written.
    options.terminal = c.terminal;
    const HostProcess host = session.StartHost(server.DisplayName(), kHostId, c.hostArgs, options);
    ChildProcess& hostProcess = *host.process;
    const auto dir = session.MakeDir("pictures" + std::to_string(round++));
    // Closing the host's stdin pipe before the viewer starts gives the host end of input instead
    // of an answer.
    if (!c.answer) hostProcess.CloseStdin();
    // A refused viewer hears nothing from the host: it gives up after its access timeout.
    ChildProcess& view =
        session.StartViewer(kViewerA, host.rid, {"--save", dir.string(), "--png", "--access-timeout", "10"});
    if (c.terminal) {
      // The prompt is matched in two parts because it ends without a newline and the text between
      // them is not fixed by the test.
      ASSERT_TRUE(hostProcess.WaitForText("allow " + viewer + " (RID ", 60s)) << hostProcess.Transcript();
      ASSERT_TRUE(hostProcess.WaitForText("\")? [y/N]", 10s)) << hostProcess.Transcript();
      // With a terminal there is no stdin pipe, so Write goes to the pseudo-terminal.
      hostProcess.Write(c.answer);
    }
    if (c.admitted) {
      EXPECT_TRUE(view.WaitForLineStartingWith("picture 1", 90s)) << view.Transcript() << hostProcess.Transcript();
      EXPECT_EQ(view.Stop(), 0) << view.Transcript();
    } else {
      // A refused viewer must end with code 1, print something on stderr, print no "picture" line
      // and save nothing.
      EXPECT_EQ(view.WaitExit(90s), 1) << view.Transcript() << hostProcess.Transcript();
      EXPECT_NE(view.Stderr(), "") << view.Transcript();
      // rfind(prefix, 0) == 0 is a starts-with test.
      for (const std::string& line : view.StdoutLines()) EXPECT_NE(line.rfind("picture", 0), 0u) << line;
      EXPECT_TRUE(std::filesystem::is_empty(dir));
      EXPECT_FALSE(HasLine(hostProcess, "viewer joined: " + viewer)) << hostProcess.Transcript();
    }
    // Each round's host is stopped before the next starts; 0 means it ended normally on SIGTERM.
    EXPECT_EQ(hostProcess.Stop(), 0) << hostProcess.Transcript();
  }
}

// ---- clipboard ----------------------------------------------------------------------------

TEST_F(Session, ClipboardTextTravelsFromTheViewerToTheHostAndBack) {
  // A second small display gives the viewer a clipboard of its own, separate from the host's.
  XvfbServer viewerDisplay(64, 64);
  // Both texts carry non-ASCII characters, so they must pass through unchanged in both directions.
  const std::string toHost = "from the viewer: h\u00e9llo \u0633 \u20ac", toViewer = "from the host: \u2713 ok";
  WriteFile(session.Dir() / "to-viewer.txt", toViewer);
  WriteFile(session.Dir() / "offer.script", "clipboard-set " + toHost + "\ncontrol-start\n");
  WriteFile(session.Dir() / "ask.script", "control-stop\n");

  // Only viewer A is allowed, with full rights.
  const HostProcess host = session.StartHost(server.DisplayName(), kHostId, {"--allow", SessionHarness::LoginName(kViewerA)});
  ChildProcess& offer = session.StartViewer(
      kViewerA, host.rid,
      {"--save", session.MakeDir("p1").string(), "--script", (session.Dir() / "offer.script").string()},
      viewerDisplay.DisplayName());
  std::string got;
  // Polls the host display's clipboard until it holds the viewer's text.
  EXPECT_TRUE(Eventually([&] { return (got = ReadClipboard(server.DisplayName())) == toHost; }, 90s))
      << "host clipboard: " << got << "\n"
      << offer.Transcript() << host.process->Transcript();
  // The viewer put the text on its display's clipboard and offered it from there.
  EXPECT_EQ(ReadClipboard(viewerDisplay.DisplayName()), toHost);
  EXPECT_EQ(offer.Stop(), 0) << offer.Transcript();

  // The viewer's text stays on the host's clipboard only until a program there copies.
  ServeClipboard(server.DisplayName(), session.Dir() / "to-viewer.txt");
  ChildProcess& ask = session.StartViewer(
      kViewerA, host.rid,
      {"--save", session.MakeDir("p2").string(), "--script", (session.Dir() / "ask.script").string()},
      viewerDisplay.DisplayName());
  // Polls the viewer display's clipboard until the host's text arrives.
  EXPECT_TRUE(Eventually([&] { return (got = ReadClipboard(viewerDisplay.DisplayName())) == toViewer; }, 90s))
      << "viewer clipboard: " << got << "\n"
      << ask.Transcript() << host.process->Transcript();
  // Both viewers must end normally on SIGTERM.
  EXPECT_EQ(ask.Stop(), 0) << ask.Transcript();
}

}  // namespace
}  // namespace px::e2e
