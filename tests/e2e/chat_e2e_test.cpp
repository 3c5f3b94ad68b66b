// Chat rooms across processes: the real gateway, pexaldo-host holding the room, pexaldo-chat in
// a terminal and with its window under Xvfb, typed into with xdotool.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "chat/rich_text.h"
#include "session_harness.h"
#include "values/text.h"
#include "x11_test_env.h"

namespace px::e2e {
namespace {

// Turns a machine id into the login name other members see, the same name used in the chat lines
// checked below.
std::string LoginName(const std::string& machineId) { return SessionHarness::LoginName(machineId); }

// pexaldo-chat for the room of rid; with a display it opens its window there.
std::unique_ptr<ChildProcess> StartChat(SessionHarness& s,
                                        const std::string& machineId,
                                        long long rid,
                                        std::vector<std::string> extra = {},
                                        const std::string& display = "") {
  // Every instance talks to the harness gateway and joins the room of the host with ID rid under
  // its own machine id.
  std::vector<std::string> argv = {PEXALDO_CHAT_EXE, "--gateway", s.GatewayAddress(), "--machine-id",
                                   machineId,        "--rid",     std::to_string(rid)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // TLS options are appended after the caller's extra arguments.
  for (auto& a : SessionHarness::TlsArgs()) argv.push_back(a);
  ProcessOptions o;
  // Only a windowed instance gets an environment: its display, the xcb platform and a
  // leak-sanitizer suppressions file from the source tree.
  if (!display.empty())
    o.env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
             "LSAN_OPTIONS=suppressions=" + std::string(PEXALDO_SOURCE_DIR) + "/tests/e2e/chat_lsan.supp"};
  // The process name carries the machine id, so transcripts from several chats can be told apart.
  return std::make_unique<ChildProcess>("chat " + machineId, std::move(argv), o);
}

// Matches a whole output line exactly, not a prefix; the default wait is 30 seconds.
bool HasLine(ChildProcess& p, const std::string& line, std::chrono::milliseconds timeout = 30s) {
  return p.WaitForLine([&](const std::string& l) { return l == line; }, timeout).has_value();
}

// Reads the saved RTF history and flattens it to plain text, one line per paragraph with its runs
// joined, so expected lines can be searched for.
std::string HistoryText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string out;
  for (const chat::Paragraph& p : chat::ReadRtf(ss.str())) {
    for (const chat::TextRun& r : p) out += toUtf8(r.text);
    out += "\n";
  }
  return out;
}

// Three members share one room: two terminal chats and one window chat driven by X input.
TEST(ChatE2E, TwoTerminalsAndAWindowShareOneRoom) {
  test::XvfbServer x(1024, 768);
  SessionHarness s;
  const HostProcess host = s.StartHost(x.DisplayName(), "A1B2C3D4", {});
  // Only ann runs with --verbose, and it is ann's output that the per-key lines are read from
  // below.
  auto ann = StartChat(s, "0A11", host.rid, {"--verbose"});
  // Waiting for the room to open before bob starts matters, because a member hears only of those
  // who join after it.
  ASSERT_TRUE(ann->WaitForLineStartingWith("room open: ", 30s)) << ann->Transcript();
  auto bob = StartChat(s, "0B22", host.rid);
  ASSERT_TRUE(HasLine(*ann, "joined: " + LoginName("0B22"))) << ann->Transcript();
  // The window writes its history to this file when it ends.
  const auto history = s.Dir() / "window.hst";
  auto win = StartChat(s, "0C33", host.rid, {"--window", "--save-history", history.string()}, x.DisplayName());
  const std::string w = LoginName("0C33");
  ASSERT_TRUE(HasLine(*ann, "joined: " + w)) << win->Transcript();
  // The host holding the room logs each member that joins.
  ASSERT_TRUE(host.process->WaitForLineStartingWith("PChatUserJoined: " + w, 10s));

  // Typed into the window key by key: the others get every key in order, then the line.
  const std::string typed = test::ShellOn(
      x.DisplayName(),
      "w=$(xdotool search --sync --onlyvisible --name ' - Chat' | head -1) && xdotool windowfocus --sync $w && "
      "xdotool type --delay 50 'abc' && xdotool key BackSpace Return && echo typed");
  // The shell prints "typed" only if every command chained with && succeeded, including finding
  // and focusing the window.
  ASSERT_NE(typed.find("typed"), std::string::npos) << typed;
  // The line sent is "ab" because the BackSpace removed the c before Return.
  ASSERT_TRUE(HasLine(*ann, w + ": ab")) << ann->Transcript();
  std::vector<std::string> keys;
  // Collects ann's lines of the form "key <w>: <k>"; the offset w.size() + 6 skips "key " (4
  // characters) plus ": " (2 characters) around the name.
  for (const std::string& l : ann->StdoutLines())
    if (l.rfind("key " + w + ": ", 0) == 0) keys.push_back(l.substr(w.size() + 6));
  // Backspace and Return are printed escaped as \b and \r, after the three letters, in the order
  // typed.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "\\b", "\\r"}));
  ASSERT_TRUE(HasLine(*bob, w + ": ab")) << bob->Transcript();

  // Whole lines from the terminals, Persian included, reach everyone with their writers.
  ann->Write("hello window\n");
  // A non-ASCII line written as raw UTF-8 bytes, to check that multibyte text reaches the others
  // unchanged.
  bob->Write("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\n");
  // Lines from terminals reach other members prefixed with the writer's login name.
  ASSERT_TRUE(HasLine(*bob, LoginName("0A11") + ": hello window")) << bob->Transcript();
  ASSERT_TRUE(HasLine(*ann, LoginName("0B22") + ": \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85")) << ann->Transcript();

  // Bob quits: everyone is told.
  bob->Stop();
  // Ann is told bob left, and the host logs it as well.
  ASSERT_TRUE(HasLine(*ann, "left: " + LoginName("0B22"))) << ann->Transcript();
  ASSERT_TRUE(host.process->WaitForLineStartingWith("PChatUserLeft " + LoginName("0B22"), 10s));
  // A screenshot of the window is kept, and copied to the temporary folder with overwrite, so it
  // can be looked at after the run.
  test::ShellOn(x.DisplayName(), "import -window root " + (s.Dir() / "chat.png").string());
  std::filesystem::copy_file(s.Dir() / "chat.png", std::filesystem::temp_directory_path() / "pexaldo-chat-e2e.png",
                             std::filesystem::copy_options::overwrite_existing);

  // The window's log, as it saves it when the program ends.
  ASSERT_EQ(win->Stop(), 0) << win->Transcript();
  ASSERT_TRUE(std::filesystem::exists(history)) << win->Transcript();
  const std::string log = HistoryText(history);
  // Each expected line is searched with its newline, so it must be a whole paragraph. Messages
  // appear indented by three spaces under the writer's name line.
  for (const std::string& expected :
       std::vector<std::string>{LoginName("0A11") + " has JOINED the Chat.", w + ":", "   ab", "   hello window",
                                "   \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", LoginName("0B22") + " has LEFT the Chat."})
    EXPECT_NE(log.find(expected + "\n"), std::string::npos) << expected << "\n" << log;
}

// Two terminal members lose their room when the gateway stops, then rejoin and talk once a new
// gateway is up on the same port.
TEST(ChatE2E, RoomIsJoinedAgainAfterTheGatewayRestarts) {
  test::XvfbServer x(640, 480);
  SessionHarness s;
  const HostProcess host = s.StartHost(x.DisplayName(), "A1B2C3D5", {});
  auto ann = StartChat(s, "0A12", host.rid);
  // A member learns of those who join after it only.
  ASSERT_TRUE(ann->WaitForLineStartingWith("room open: ", 30s)) << ann->Transcript();
  auto bob = StartChat(s, "0B23", host.rid);
  ASSERT_TRUE(HasLine(*ann, "joined: " + LoginName("0B23"))) << ann->Transcript() << bob->Transcript();
  ann->Write("before\n");
  ASSERT_TRUE(HasLine(*bob, LoginName("0A12") + ": before")) << bob->Transcript();

  // The port is taken after the last colon of the address, so the new gateway can listen where the
  // clients already point.
  const std::string port = s.GatewayAddress().substr(s.GatewayAddress().rfind(':') + 1);
  s.Gateway().Stop();
  ASSERT_TRUE(ann->WaitForLineStartingWith("room closed: ", 60s)) << ann->Transcript();
  // The new gateway reuses the same database file and test certificate, on the same port.
  ChildProcess again("gateway again", {PEXALDO_GATEWAY_EXE, "--address", "127.0.0.1", "--port", port, "--db",
                                       (s.Dir() / "gateway.db").string(), "--tls-cert",
                                       px::testing::TestTls().certFile, "--tls-key", px::testing::TestTls().keyFile});
  ASSERT_TRUE(again.WaitForLineStartingWith("listening on ", 30s)) << again.Transcript();

  // Both come back into the same room and talk again.
  ASSERT_TRUE(bob->WaitForLine(
      [n = 0](const std::string& l) mutable { return l.rfind("room open: ", 0) == 0 && ++n == 2; }, 90s))
      << bob->Transcript();
  // The counter n lives in the lambda and only the second room-open line matches: the first is the
  // open from before the gateway stopped.
  ASSERT_TRUE(ann->WaitForLine(
      [n = 0](const std::string& l) mutable { return l.rfind("room open: ", 0) == 0 && ++n == 2; }, 90s))
      << ann->Transcript();
  ann->Write("after\n");
  // The longer 60-second wait covers the relay settling after both members have rejoined.
  ASSERT_TRUE(HasLine(*bob, LoginName("0A12") + ": after", 60s)) << bob->Transcript();
  bob->Stop();
  ann->Stop();
}

}  // namespace
}  // namespace px::e2e
