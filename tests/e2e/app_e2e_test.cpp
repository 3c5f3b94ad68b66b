// The pexaldo program end to end: two instances on two Xvfb servers (two machine identities,
// private XDG folders) and the real gateway. One types the other's ID, the other's user
// answers the incoming-connection question, and the desktop reaches the viewer side's remote
// desktop window. Driven with xdotool, checked through the windows' titles, the event logs and
// the viewer's screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <fstream>
#include <sstream>

#include "session_harness.h"
#include "x11_test_env.h"

namespace px::e2e {
namespace {

namespace fs = std::filesystem;
using test::ShellOn;
using test::TestXClient;
using test::XvfbServer;

constexpr char kQuestionTitle[] = "دسترسی از دور";
constexpr char kMainTitle[] = "پکسالدو";
constexpr char kDesktopTitleTail[] = " - کنترل صفحه نمایش";

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything the event logs in dir hold (daily, trace and error files).
std::string Logs(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    all += ReadAll(e.path());
  return all;
}

// One pexaldo with its own folders on one display.
struct App {
  fs::path dir;
  std::string display;
  ChildProcess* process = nullptr;
  long long rid = 0;

  fs::path Data() const { return dir / "data" / "pexaldo"; }
  fs::path LogDir() const { return Data() / "Log"; }
  std::vector<std::string> Env() const {
    return {"DISPLAY=" + display, "XDG_DATA_HOME=" + (dir / "data").string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
            "QT_QPA_PLATFORM"};
  }
  // Window ids (decimal) whose title is exactly title.
  std::vector<std::string> Windows(const std::string& title) const {
    std::istringstream out(ShellOn(display, "xdotool search --onlyvisible --name '^" + title + "$'"));
    std::vector<std::string> ids;
    for (std::string id; out >> id;)
      ids.push_back(id);
    return ids;
  }
  bool HasWindow(const std::string& title) const { return !Windows(title).empty(); }
  // Keys to the window titled title (focused first).
  void Keys(const std::string& title, const std::string& xdotoolArgs) const {
    const auto ids = Windows(title);
    ASSERT_FALSE(ids.empty()) << "no window \"" << title << "\" on " << display;
    ShellOn(display, "xdotool windowfocus --sync " + ids.front() + " " + xdotoolArgs);
  }
  // The remote desktop window of the computer with ID rid is on the screen.
  bool HasDesktopWindow(long long rid) const { return HasWindow(std::to_string(rid) + kDesktopTitleTail); }
  // The whole screen as the user sees it, also kept as <dir>/screen.png.
  QImage Screen() const {
    const fs::path file = dir / "screen.png";
    ShellOn(display, "import -window root " + file.string());
    return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
  }
};

// Pixels of the host's red marker on a screen.
int MarkerPixels(const QImage& screen) {
  int n = 0;
  for (int y = 0; y < screen.height(); ++y) {
    for (int x = 0; x < screen.width(); ++x) {
      const QColor c = screen.pixelColor(x, y);
      n += c.red() > 170 && c.green() < 80 && c.blue() < 80;
    }
  }
  return n;
}

class AppE2E : public ::testing::Test {
 protected:
  App Start(const std::string& name,
            const XvfbServer& x,
            const std::string& machineId,
            std::vector<std::string> extra = {}) {
    App a;
    a.dir = s.MakeDir(name);
    a.display = x.DisplayName();
    fs::create_directories(a.dir / "run");
    chmod((a.dir / "run").c_str(), 0700);
    a.process = Launch(a, machineId, std::move(extra));
    const auto line = a.process->WaitForLineStartingWith("RID: ", 60s);
    if (!line)
      throw std::runtime_error(name + " showed no ID:\n" + a.process->Transcript());
    a.rid = std::stoll(line->substr(5));
    return a;
  }

  ChildProcess* Launch(const App& a, const std::string& machineId, std::vector<std::string> extra) {
    const std::string port = s.GatewayAddress().substr(s.GatewayAddress().rfind(':') + 1);
    std::vector<std::string> argv{PEXALDO_APP_EXE, "-g",           "127.0.0.1", "-p", port,
                                  "--machine-id",  machineId,      "-ca-file",  px::testing::TestTls().caFile};
    argv.insert(argv.end(), extra.begin(), extra.end());
    children.push_back(std::make_unique<ChildProcess>("pexaldo", argv, ProcessOptions{a.Env()}));
    return children.back().get();
  }

  // Clicks into the viewer's ID box (left half of the home page), types an ID and presses Enter.
  static void Connect(const App& viewer, long long rid) {
    const auto ids = viewer.Windows(kMainTitle);
    ASSERT_EQ(ids.size(), 1u);
    ShellOn(viewer.display, "xdotool mousemove --window " + ids.front() + " 200 178 click 1 sleep 0.3 key ctrl+a");
    ShellOn(viewer.display, "xdotool type --delay 30 " + std::to_string(rid));
    ShellOn(viewer.display, "xdotool key Return");
  }

  void TearDown() override {
    for (auto& c : children)
      c->Stop(10s);
  }

  SessionHarness s;
  std::vector<std::unique_ptr<ChildProcess>> children;
};

TEST_F(AppE2E, RefusedRequestShowsNothingAcceptedOneBringsTheDesktop) {
  XvfbServer xa(1024, 768), xb(1024, 768);
  // Something to recognise on the host's screen, clear of the centred main window.
  TestXClient marker(xa.DisplayName());
  marker.CreateInputWindow(0, 0, 96, 96, 0xD02020);

  App host = Start("host", xa, "A1B2C3D4E5F60718");
  App viewer = Start("viewer", xb, "0F1E2D3C4B5A6978");
  ASSERT_NE(host.rid, viewer.rid);

  Connect(viewer, host.rid);
  if (!Eventually([&] { return host.HasWindow(kQuestionTitle); }, 30s)) {
    ShellOn(viewer.display, "import -window root /tmp/app_e2e_viewer.png");
    ShellOn(host.display, "import -window root /tmp/app_e2e_host.png");
    FAIL() << "no question on the host\n" << Logs(viewer.LogDir()) << Logs(host.LogDir());
  }
  host.Keys(kQuestionTitle, "key Escape");
  ASSERT_TRUE(Eventually([&] { return !host.HasWindow(kQuestionTitle); }, 10s));
  // Refused: no desktop window opens and the viewer is not in "myGroup".
  EXPECT_FALSE(Eventually([&] { return viewer.HasDesktopWindow(host.rid); }, 4s));
  EXPECT_EQ(Logs(host.LogDir()).find("Group=myGroup"), std::string::npos);

  Connect(viewer, host.rid);
  ASSERT_TRUE(Eventually([&] { return host.HasWindow(kQuestionTitle); }, 30s));
  host.Keys(kQuestionTitle, "key Return");
  ASSERT_TRUE(Eventually([&] { return viewer.HasDesktopWindow(host.rid); }, 30s)) << viewer.process->Transcript();
  // The host's marker shows in the viewer's window (scaled down, still thousands of pixels).
  EXPECT_TRUE(Eventually([&] { return MarkerPixels(viewer.Screen()) > 2000; }, 30s))
      << "see " << (viewer.dir / "screen.png");

  const std::string rid = std::to_string(viewer.rid);
  EXPECT_TRUE(
      Eventually([&] { return Logs(host.LogDir()).find("DESKTOP session Open: " + rid) != std::string::npos; }, 10s))
      << Logs(host.LogDir());
  const std::string logs = Logs(host.LogDir());
  for (const char* line : {"Creating host Modules ...", "MAKING FIRST LOGIN ATTEMPT ...", "Logged in.", "HOST READY.",
                           "Group=myGroup  ;RID="}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  }
  EXPECT_NE(Logs(viewer.LogDir()).find("Creating Control Modules ..."), std::string::npos);
}

TEST_F(AppE2E, SecondStartHandsConnectToTheRunningInstanceAndExits) {
  XvfbServer xa(1024, 768), xb(1024, 768);
  App first = Start("first", xa, "1A2B3C4D5E6F7081");
  App other = Start("other", xb, "9F8E7D6C5B4A3928");

  ChildProcess* second = Launch(first, "1A2B3C4D5E6F7081", {"--connect", std::to_string(other.rid)});
  EXPECT_EQ(second->WaitExit(30s), 0) << second->Transcript();
  // The running instance opens the desktop it was handed: the other side is asked.
  ASSERT_TRUE(Eventually([&] { return other.HasWindow(kQuestionTitle); }, 30s)) << first.process->Transcript();
  other.Keys(kQuestionTitle, "key Return");
  EXPECT_TRUE(Eventually([&] { return first.HasDesktopWindow(other.rid); }, 30s));
  EXPECT_FALSE(first.process->Exited());
  // Still one main window on that display.
  EXPECT_EQ(first.Windows(kMainTitle).size(), 1u);
}

}  // namespace
}  // namespace px::e2e
