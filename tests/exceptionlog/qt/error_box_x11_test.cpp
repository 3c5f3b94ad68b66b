// The error box on a real X server, driven with xdotool as a person would: the program shows
// the error, the user answers it, and the same window still answers input afterwards.
#include <gtest/gtest.h>

#include <string>

#include "probe_runner.h"
#include "x11_test_env.h"

namespace px::test {
namespace {

std::string FirstWindow(const std::string& display, const std::string& name) {
  const std::string ids = ShellOn(display, "xdotool search --onlyvisible --name '" + name + "'");
  return ids.substr(0, ids.find('\n'));
}

// Focuses the window (there is no window manager) and presses a key in it.
void PressKey(const std::string& display, const std::string& window, const std::string& key) {
  ShellOn(display, "xdotool windowfocus --sync " + window + " key " + key);
}

TEST(ErrorBox, TheUserSeesTheErrorAndTheProgramGoesOn) {
  XvfbServer server(800, 600);
  ProbeRunner probe(PEXALDO_ERROR_BOX_PROBE);
  // Qt's libraries are built without unwinding clean-ups, so what the Qt frames between the
  // click and the handler held is never freed when the exception passes them; D-Bus keeps its
  // connection to the end. Neither is this test's business.
  const int pid =
      probe.Start({}, {"DISPLAY=" + server.DisplayName(), "QT_QPA_PLATFORM=xcb", "ASAN_OPTIONS=detect_leaks=0"});

  std::string window;
  ASSERT_TRUE(
      WaitUntil([&] { return !(window = FirstWindow(server.DisplayName(), "Error box probe")).empty(); }, 30000ms));
  PressKey(server.DisplayName(), window, "space");

  std::string box;
  ASSERT_TRUE(WaitUntil([&] { return !(box = FirstWindow(server.DisplayName(), "پکسالدو")).empty(); }, 30000ms));
  if (const char* shots = std::getenv("PEXALDO_SCREENSHOTS")) {
    ShellOn(server.DisplayName(), "import -window root " + std::string(shots) + "/error_box.png");
  }
  PressKey(server.DisplayName(), box, "Return");
  ASSERT_TRUE(WaitUntil([&] { return FirstWindow(server.DisplayName(), "پکسالدو").empty(); }, 30000ms));

  PressKey(server.DisplayName(), window, "space");
  const ProbeResult run = probe.Wait(pid);
  EXPECT_TRUE(run.exited && run.exitCode == 0) << run.stderrText;
  EXPECT_EQ(run.stdoutText, "ready\nwent on\n");

  const std::string text = DecodeUtf16Le(probe.ReadLogBytes().substr(2));
  EXPECT_NE(text.find("Message: فایل پیدا نشد\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Current Window Caption: Error box probe\r\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace px::test
