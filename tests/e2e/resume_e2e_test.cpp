// Sessions under faults, with the real programs: the gateway killed and started again on the
// same port and database, the gateway paused, the host killed. The bounds asserted are the
// behaviour (generous); the measured times are printed for the record.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "session_harness.h"
#include "x11_test_env.h"

namespace px::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kHostId[] = "5E5510A0B1C2D3E4";
constexpr char kViewer[] = "5E5510A0FFEE0001";
constexpr char kStranger[] = "5E5510A0FFEE0002";

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

int Pictures(ChildProcess& p) {
  int n = 0;
  for (const std::string& l : p.StdoutLines())
    if (l.rfind("picture ", 0) == 0)
      ++n;
  return n;
}

// Waits for a picture beyond the first `seen`; the time it was noticed, or nothing.
std::optional<Clock::time_point> NextPicture(ChildProcess& p, int seen, std::chrono::milliseconds timeout) {
  const auto line = p.WaitForLine(
      [seen, n = 0](const std::string& l) mutable { return l.rfind("picture ", 0) == 0 && ++n > seen; }, timeout);
  if (!line)
    return std::nullopt;
  return Clock::now();
}

std::string PortOf(const std::string& address) {
  return address.substr(address.rfind(':') + 1);
}

// The stranger is not on the host's list: it gets no picture and gives up with a message.
void ExpectRefused(SessionHarness& s, long long rid, const std::string& when) {
  ChildProcess& r = s.StartViewer(kStranger, rid, {"--draw-only", "--access-timeout", "6"});
  const auto code = r.WaitExit(60s);
  ASSERT_TRUE(code.has_value()) << when << r.Transcript();
  EXPECT_NE(*code, 0) << when << r.Transcript();
  EXPECT_EQ(Pictures(r), 0) << when << r.Transcript();
  EXPECT_NE(r.Stderr().find("did not let us in"), std::string::npos) << when << r.Transcript();
}

TEST(ResumeE2E, GatewayKilledAndStartedAgainPicturesResumeAndTheRefusedStayRefused) {
  test::XvfbServer x(320, 240);
  SessionHarness s;
  const HostProcess host = s.StartHost(x.DisplayName(), kHostId, {"--allow", SessionHarness::LoginName(kViewer)});
  ChildProcess& view = s.StartViewer(kViewer, host.rid, {"--draw-only"});
  ASSERT_TRUE(NextPicture(view, 0, 60s)) << view.Transcript() << host.process->Transcript();
  ExpectRefused(s, host.rid, "before the restart\n");

  s.Gateway().Signal(SIGKILL);
  ASSERT_TRUE(s.Gateway().WaitExit(10s));
  const int before = Pictures(view);
  ChildProcess again("gateway again", {PEXALDO_GATEWAY_EXE, "--address", "127.0.0.1", "--port",
                                       PortOf(s.GatewayAddress()), "--db", (s.Dir() / "gateway.db").string(), "--tls-cert",
                                       px::testing::TestTls().certFile, "--tls-key", px::testing::TestTls().keyFile});
  ASSERT_TRUE(again.WaitForLineStartingWith("listening on ", 30s)) << again.Transcript();
  const auto restarted = Clock::now();

  // Nobody touches the host's screen: the picture that comes is the whole one a resumed
  // session starts with.
  const auto next = NextPicture(view, before, 30s);
  ASSERT_TRUE(next) << view.Transcript() << host.process->Transcript() << again.Transcript();
  std::cout << "[ measured ] gateway restart to the next picture: " << Ms(*next - restarted) << " ms" << std::endl;
  EXPECT_TRUE(view.WaitForText("reconnecting", 5s)) << view.Transcript();
  EXPECT_TRUE(view.WaitForText("reconnected after", 5s)) << view.Transcript();
  EXPECT_FALSE(view.Exited()) << view.Transcript();

  ExpectRefused(s, host.rid, "after the restart\n");
  EXPECT_EQ(view.Stop(), 0) << view.Transcript();
}

// Longer than the clients' retries: both give up, say so and log in afresh once the gateway
// is back; a viewer that may not wait that long ends with a message instead of hanging.
TEST(ResumeE2E, GatewayGoneLongerThanTheRetriesSessionComesBackOrEndsClearly) {
  test::XvfbServer x(320, 240);
  SessionHarness s;
  constexpr char kImpatient[] = "5E5510A0FFEE0003";
  const HostProcess host =
      s.StartHost(x.DisplayName(), kHostId,
                  {"--allow", SessionHarness::LoginName(kViewer), "--allow", SessionHarness::LoginName(kImpatient)});
  ChildProcess& view = s.StartViewer(kViewer, host.rid, {"--draw-only", "--resume-timeout", "120"});
  ChildProcess& impatient = s.StartViewer(kImpatient, host.rid, {"--draw-only", "--resume-timeout", "5"});
  ASSERT_TRUE(NextPicture(view, 0, 60s)) << view.Transcript();
  ASSERT_TRUE(NextPicture(impatient, 0, 60s)) << impatient.Transcript();

  s.Gateway().Signal(SIGKILL);
  ASSERT_TRUE(s.Gateway().WaitExit(10s));
  const auto code = impatient.WaitExit(60s);
  ASSERT_TRUE(code.has_value()) << impatient.Transcript();
  EXPECT_EQ(*code, 1) << impatient.Transcript();
  EXPECT_NE(impatient.Stderr().find("the session could not be restored within 5 s"), std::string::npos)
      << impatient.Transcript();

  // The clients give up their requests after about 20 s of failed reconnects.
  ASSERT_TRUE(view.WaitForText("Unable to connect to the Gateway", 60s)) << view.Transcript();
  const int before = Pictures(view);
  ChildProcess again("gateway again", {PEXALDO_GATEWAY_EXE, "--address", "127.0.0.1", "--port",
                                       PortOf(s.GatewayAddress()), "--db", (s.Dir() / "gateway.db").string(), "--tls-cert",
                                       px::testing::TestTls().certFile, "--tls-key", px::testing::TestTls().keyFile});
  ASSERT_TRUE(again.WaitForLineStartingWith("listening on ", 30s)) << again.Transcript();
  const auto restarted = Clock::now();
  const auto next = NextPicture(view, before, 60s);
  ASSERT_TRUE(next) << view.Transcript() << host.process->Transcript() << again.Transcript();
  std::cout << "[ measured ] gateway back (after the retries ran out) to the next picture: " << Ms(*next - restarted)
            << " ms" << std::endl;
  EXPECT_EQ(view.Stop(), 0) << view.Transcript();
}

// The chat room lives in a gateway group: killed with the gateway, put back by its host and
// members when they log in again.
TEST(ResumeE2E, ChatRoomGoesOnAfterTheGatewayIsKilledAndStartedAgain) {
  test::XvfbServer x(320, 240);
  SessionHarness s;
  const HostProcess host = s.StartHost(x.DisplayName(), kHostId, {});
  auto chat = [&](const char* id) {
    return std::make_unique<ChildProcess>(
        std::string("chat ") + id, std::vector<std::string>{PEXALDO_CHAT_EXE, "--gateway", s.GatewayAddress(),
                                                            "--machine-id", id, "--rid", std::to_string(host.rid),
                                                            "--ca-file", px::testing::TestTls().caFile});
  };
  auto ann = chat(kViewer);
  ASSERT_TRUE(ann->WaitForLineStartingWith("room open: ", 30s)) << ann->Transcript();
  auto bob = chat(kStranger);
  ASSERT_TRUE(bob->WaitForLineStartingWith("room open: ", 30s)) << bob->Transcript();
  ASSERT_TRUE(host.process->WaitForLineStartingWith("PChatUserJoined: " + SessionHarness::LoginName(kStranger), 30s));

  s.Gateway().Signal(SIGKILL);
  ASSERT_TRUE(s.Gateway().WaitExit(10s));
  ChildProcess again("gateway again", {PEXALDO_GATEWAY_EXE, "--address", "127.0.0.1", "--port",
                                       PortOf(s.GatewayAddress()), "--db", (s.Dir() / "gateway.db").string(), "--tls-cert",
                                       px::testing::TestTls().certFile, "--tls-key", px::testing::TestTls().keyFile});
  ASSERT_TRUE(again.WaitForLineStartingWith("listening on ", 30s)) << again.Transcript();
  ASSERT_TRUE(host.process->WaitForText("gateway session restored", 30s)) << host.process->Transcript();

  // Written until it arrives: the first lines may go before everyone is back.
  const std::string expected = SessionHarness::LoginName(kViewer) + ": after";
  bool arrived = false;
  for (int i = 0; i < 30 && !arrived; ++i) {
    ann->Write("after\n");
    arrived = bob->WaitForLine([&](const std::string& l) { return l == expected; }, 2s).has_value();
  }
  EXPECT_TRUE(arrived) << bob->Transcript() << ann->Transcript() << host.process->Transcript();
}

TEST(ResumeE2E, KilledHostIsReportedToTheViewerWithinTheDeadline) {
  test::XvfbServer x(320, 240);
  SessionHarness s;  // the gateway's default login deadline: 5 s
  const HostProcess host = s.StartHost(x.DisplayName(), kHostId, {"--allow", SessionHarness::LoginName(kViewer)});
  ChildProcess& view = s.StartViewer(kViewer, host.rid, {"--draw-only"});
  ASSERT_TRUE(NextPicture(view, 0, 60s)) << view.Transcript();

  const auto killed = Clock::now();
  host.process->Signal(SIGKILL);
  const auto code = view.WaitExit(30s);
  ASSERT_TRUE(code.has_value()) << "the viewer was not told within 30 s\n"
                                << view.Transcript() << s.Gateway().Transcript();
  std::cout << "[ measured ] host killed to the viewer's exit: " << Ms(Clock::now() - killed) << " ms" << std::endl;
  EXPECT_EQ(*code, 1) << view.Transcript();
  EXPECT_NE(view.Stderr().find("the host has left the gateway"), std::string::npos) << view.Transcript();
  EXPECT_TRUE(s.Gateway().WaitForText("ended: its client has been gone", 1s)) << s.Gateway().Transcript();
}

TEST(ResumeE2E, GatewayPausedForFortySecondsBothEndsGoOn) {
  test::XvfbServer x(320, 240);
  test::TestXClient screen(x.DisplayName());
  const auto window = screen.CreateInputWindow(0, 0, 320, 240, 0x203040);
  SessionHarness s;
  const HostProcess host = s.StartHost(x.DisplayName(), kHostId, {"--allow", SessionHarness::LoginName(kViewer)});
  ChildProcess& view = s.StartViewer(kViewer, host.rid, {"--draw-only"});
  ASSERT_TRUE(NextPicture(view, 0, 60s)) << view.Transcript();

  s.Gateway().Signal(SIGSTOP);
  std::this_thread::sleep_for(40s);
  const int before = Pictures(view);
  s.Gateway().Signal(SIGCONT);
  const auto continued = Clock::now();
  // A change on the host's screen after the pause reaches the viewer.
  screen.FillRect(40, 40, 120, 80, 0xE0C020, window);
  screen.Sync();
  const auto next = NextPicture(view, before, 60s);
  ASSERT_TRUE(next) << view.Transcript() << host.process->Transcript() << s.Gateway().Transcript();
  std::cout << "[ measured ] gateway continued to the next picture: " << Ms(*next - continued) << " ms" << std::endl;
  EXPECT_FALSE(host.process->Exited()) << host.process->Transcript();
  EXPECT_EQ(view.Stop(), 0) << view.Transcript();
}

}  // namespace
}  // namespace px::e2e
