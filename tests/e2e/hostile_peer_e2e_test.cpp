// pexaldo-host against hostile peers: a login name and display name full of terminal controls,
// a question left waiting, and batches that inflate to millions of values, sent by a user the
// host never admitted and by one it did. The intruder is a gateway client in this process;
// the host and its honest viewer are the real programs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "gateway/gate_client.h"
#include "secrets/login_info_check.h"
#include "secrets/login_password.h"
#include "session_harness.h"
#include "x11_test_env.h"

namespace px::e2e {
namespace {

using test::TestXClient;
using test::XvfbServer;

constexpr char kHostId[] = "A1B2C3D4E5F60718";
constexpr char kViewerId[] = "0123456789ABCDEF";

// Peak resident memory of a process (VmHWM), in KiB.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

int Pictures(ChildProcess& view) {
  int n = 0;
  for (const std::string& l : view.StdoutLines()) n += l.rfind("picture ", 0) == 0;
  return n;
}

// Pictures the viewer got in `span`.
int PicturesDuring(ChildProcess& view, std::chrono::milliseconds span) {
  const int before = Pictures(view);
  std::this_thread::sleep_for(span);
  return Pictures(view) - before;
}

// A gateway client that logs in with whatever name and description it likes and records the
// groups it is put into.
class Intruder : public TPxPModule {
 public:
  Intruder(const std::string& gatewayPort, const std::u16string& name, const std::u16string& displayName) {
    cli.setGateAddr("127.0.0.1");
    cli.setGatePort(gatewayPort);
    cli.setGate_SSL(true);
    cli.setGate_CAFile(px::testing::TestTls().caFile);
    cli.setReconnectDelay(50);
    cli.setDataEncrypt(16);
    cli.setDataForceEncrypt(true);
    cli.setDataSecureKey(u"6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65");
    cli.setLoginUserName(name);
    cli.setLoginPassword(secrets::LoginPassword(name, *secrets::ParseAesKeyHex(secrets::kDefaultLoginKeyHex)));
    TPxRecord* info = cli.LoginUserInfo();
    info->setAsString(u"ClientFamily", "CONTROL");
    info->setAsText(u"DisplayName", displayName);
    secrets::SetLoginInfoCheckSum(*info);
    cli.OnStart = [this](TAbsGateClient*, TPxValue*) { started = true; };
    cli.OnRowsRefused = [](TAbsGateClient*, const PxText& rows) { std::cout << "refused: " << toUtf8(rows) << "\n"; };
    cli.On_JoinedUsersGroup = [this](TAbsGateClient*, const PxText& group, const PxText&) {
      if (group == u"idesk") admitted = true;
    };
    setClient(&cli);
  }
  ~Intruder() override {
    cli.Stop();
    setClient(nullptr);
  }

  bool LogIn() {
    cli.setActive(true);
    for (int i = 0; i < 400 && !(started && cli.Active()); ++i) std::this_thread::sleep_for(50ms);
    return started && cli.Active();
  }
  void AskForDesktop(const std::u16string& host) {
    cli.SendToUser(nullptr, host, std::make_unique<TPxFunctionInfo>(u"desk"));
  }
  // One message holding an array of `values` values: a few hundred KiB once compressed.
  void SendBomb(const std::u16string& host, int values) {
    auto msg = std::make_unique<TPxFunctionInfo>(u"cbrd");
    auto list = std::make_unique<TPxArray>();
    for (int i = 0; i < values; ++i) list->Add(nullptr);
    msg->SetObject(u"s", std::move(list));
    cli.SendToUser(nullptr, host, std::move(msg));
  }

  std::atomic<bool> admitted{false}, started{false};
  TPxHttpGateClient cli;
};

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string viewerName = SessionHarness::LoginName(kViewerId);
    hostName = u"HOST#" + fromUtf8(SessionHarness::LoginName(kHostId).substr(5));
    viewerLogin = fromUtf8(viewerName);
    port = session.GatewayAddress().substr(session.GatewayAddress().rfind(':') + 1);
    // A picture that keeps changing, so the host has something to send all the time.
    animator = std::thread([this] {
      TestXClient x(server.DisplayName());
      for (std::uint32_t i = 0; !stop; ++i) {
        x.FillRect(0, 0, 320, 240, 0x202020);
        x.FillRect(static_cast<int>(i * 7 % 280), 100, 40, 40, 0xCC0000 + (i % 200));
        x.Sync();
        std::this_thread::sleep_for(50ms);
      }
    });
    // Without the sanitizer's quarantine of freed memory, which would fill VmHWM by itself.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    host = session.StartHost(server.DisplayName(), kHostId, {}, ProcessOptions{{options}, true});
    view = &session.StartViewer(kViewerId, host.rid, {"--draw-only"});
    ASSERT_TRUE(host.process->WaitForText("allow " + viewerName, 60s)) << host.process->Transcript();
    host.process->Write("y\n");
    ASSERT_TRUE(view->WaitForLineStartingWith("picture 3", 60s)) << view->Transcript();
  }
  void TearDown() override {
    stop = true;
    if (animator.joinable()) animator.join();
  }

  XvfbServer server{320, 240};
  SessionHarness session;
  std::u16string hostName, viewerLogin;
  std::string port;
  HostProcess host;
  ChildProcess* view = nullptr;
  std::atomic<bool> stop{false};
  std::thread animator;
};

TEST_F(HostilePeer, ForgedNamesShowEscapedAndAnUnansweredQuestionStopsNoPictures) {
  const int before = PicturesDuring(*view, 4s);
  // The name pretends, after wiping the line, to be the viewer already admitted.
  const std::u16string forged = u"CTRL#\x1b[2K\r" + viewerLogin;
  Intruder intruder(port, forged, u"\x1b]0;owned\x07" u"Bob\u202E");
  ASSERT_TRUE(intruder.LogIn());
  intruder.AskForDesktop(hostName);
  const std::string shown = "allow CTRL#\\x1B[2K\\x0D" + toUtf8(viewerLogin) + " (RID ";
  ASSERT_TRUE(host.process->WaitForText(shown, 30s)) << host.process->Transcript() << session.Gateway().Transcript();
  EXPECT_EQ(host.process->Transcript().find("\x1b[2K"), std::string::npos);

  // Nobody answers: the admitted viewer goes on getting pictures.
  const int during = PicturesDuring(*view, 4s);
  std::cout << "pictures in 4 s: " << before << " before the question, " << during << " while it waits\n";
  EXPECT_GT(during, before / 4);

  host.process->Write("n\n");
  ASSERT_TRUE(host.process->WaitForText("refused", 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(intruder.admitted);

  // The files question is asked the same way, without holding the pictures up.
  intruder.cli.SendToUser(nullptr, hostName, std::make_unique<TPxFunctionInfo>(u"files"));
  ASSERT_TRUE(host.process->WaitForText("allow CTRL#\\x1B[2K\\x0D" + toUtf8(viewerLogin) + " (files) (RID ", 30s))
      << host.process->Transcript();
  EXPECT_GT(PicturesDuring(*view, 2s), 0);
  host.process->Write("n\n");

  // What the host logs about the intruder is escaped as well.
  intruder.SendBomb(hostName, 100000);
  ASSERT_TRUE(host.process->WaitForText("GET: CTRL#\\x1B[2K\\x0D" + toUtf8(viewerLogin) + ": over its budget", 30s))
      << host.process->Transcript();
}

TEST_F(HostilePeer, BombsFromAStrangerAndFromAnAdmittedUserLeaveTheHostSmallAndItsViewerServed) {
  constexpr int kValues = 20'000'000;
  const int before = PicturesDuring(*view, 5s);
  const long baseKiB = PeakKiB(host.process->Pid());

  Intruder stranger(port, u"CTRL#FFFF0000FFFF0000", u"stranger");
  ASSERT_TRUE(stranger.LogIn());
  stranger.SendBomb(hostName, kValues);
  ASSERT_TRUE(host.process->WaitForText("GET: CTRL#FFFF0000FFFF0000: over its budget", 60s))
      << host.process->Transcript();
  const int duringStranger = PicturesDuring(*view, 5s);
  const long strangerKiB = PeakKiB(host.process->Pid());

  Intruder insider(port, u"CTRL#EEEE0000EEEE0000", u"insider");
  ASSERT_TRUE(insider.LogIn());
  insider.AskForDesktop(hostName);
  ASSERT_TRUE(host.process->WaitForText("allow CTRL#EEEE0000EEEE0000", 30s)) << host.process->Transcript();
  host.process->Write("y\n");
  for (int i = 0; i < 200 && !insider.admitted; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(insider.admitted);
  insider.SendBomb(hostName, kValues);
  ASSERT_TRUE(host.process->WaitForText("GET: CTRL#EEEE0000EEEE0000: over its budget", 60s))
      << host.process->Transcript();
  const int duringInsider = PicturesDuring(*view, 5s);
  const long insiderKiB = PeakKiB(host.process->Pid());

  std::cout << "pictures in 5 s: " << before << " before, " << duringStranger << " with the stranger's bombs, "
            << duringInsider << " with the admitted user's bombs\n"
            << "host peak memory (VmHWM): " << baseKiB / 1024 << " MiB before, " << strangerKiB / 1024
            << " MiB after the stranger's bombs, " << insiderKiB / 1024 << " MiB after the admitted user's\n";
  // Generous bounds (sanitizers inflate every figure): a stranger's batch is never inflated past
  // 16 KiB; a peer's at most to 64 MiB and a million values, never the gigabyte a decoded
  // bomb takes.
  EXPECT_LT(strangerKiB - baseKiB, 64 * 1024);
  EXPECT_LT(insiderKiB - baseKiB, 300 * 1024);
  EXPECT_GT(duringStranger, before / 2);
  EXPECT_GT(duringInsider, before / 2);
}

}  // namespace
}  // namespace px::e2e
