// Gateway nodes as separate pexaldo-gateway processes on one Redis, behind a balancer
// that sends each request to the next node: a node killed mid-session.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <set>

#include "../gateserver/relay_client.h"
#include "../gateserver/round_robin_proxy.h"
#include "../support/redis_server.h"
#include "session_harness.h"
#include "x11_test_env.h"

namespace px::e2e {
namespace {

// Fixed user names for the raw clients: one host and one viewer.
const std::u16string kHost = u"HOST#00000000000000A1", kViewer = u"CTRL#00000000000000B2";

// Gateway processes on one Redis and one database. Plain HTTP ones sit behind a
// balancer that sends each request to the next node; TLS ones are reached directly.
struct Nodes {
  // Starts count gateway processes that share one SQLite-style database file in dir and one Redis.
  // Each asks for port 0 and reports its real port in its "listening on" line. Short
  // login-deadline and long-poll values keep failover quick.
  explicit Nodes(int count, bool tls = false) : dir(testing::MakeTempDir()) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "node" + std::to_string(i + 1);
      std::vector<std::string> argv{PEXALDO_GATEWAY_EXE,
                                    "--address",
                                    "127.0.0.1",
                                    "--port",
                                    "0",
                                    "--db",
                                    (dir / "gateway.db").string(),
                                    "--router",
                                    redis.Url(),
                                    "--node-id",
                                    name,
                                    "--login-deadline",
                                    "3",
                                    "--long-poll",
                                    "2"};
      if (tls)
        argv.insert(argv.end(), {"--tls-cert", testing::TestTls().certFile, "--tls-key", testing::TestTls().keyFile});
      node.push_back(std::make_unique<ChildProcess>(name, argv));
      const auto line = node.back()->WaitForLineStartingWith("listening on ", 30s);
      if (!line)
        throw std::runtime_error(name + " did not start: " + node.back()->Transcript());
      // The port is parsed after the last colon of the "listening on" line.
      ports.push_back(static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1))));
    }
    // Only plain-HTTP nodes get the round-robin proxy. Client() uses the proxy, so it is meant for
    // plain nodes only.
    if (!tls)
      proxy = std::make_unique<testing::RoundRobinProxy>(ports);
  }
  // Programs end before the nodes they talk to, the proxy before the nodes behind it, and the
  // folder is removed last, with errors ignored. redis is declared first, so it is destroyed after
  // all of these.
  ~Nodes() {
    programs.clear();
    proxy.reset();
    node.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A raw gateway client for user, connected through the proxy so that each request lands on the
  // next node.
  std::unique_ptr<testing::Raw> Client(const std::u16string& user) {
    auto c = std::make_unique<testing::Raw>(proxy->Port(), user);
    c->SpeakPlain();
    return c;
  }

  testing::TestRedis redis;
  std::filesystem::path dir;
  std::vector<std::unique_ptr<ChildProcess>> node;
  std::vector<std::uint16_t> ports;
  std::unique_ptr<testing::RoundRobinProxy> proxy;
  std::vector<std::unique_ptr<ChildProcess>> programs;  // host and viewers, ended before the nodes

  // Runs a pexaldo program with its data folder inside dir, an optional display, and the TLS
  // options appended. The process is kept in programs so the destructor ends it before the nodes.
  ChildProcess& Program(const std::string& name, std::vector<std::string> argv, const std::string& display = "") {
    ProcessOptions options;
    options.env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    if (!display.empty())
      options.env.push_back("DISPLAY=" + display);
    for (auto& a : SessionHarness::TlsArgs())
      argv.push_back(a);
    programs.push_back(std::make_unique<ChildProcess>(name, std::move(argv), std::move(options)));
    return *programs.back();
  }
  // The direct address of node i, bypassing the proxy.
  std::string Address(int i) const { return "127.0.0.1:" + std::to_string(ports[i]); }
};

// The numbers in the messages a Get brought from `from`.
std::vector<int> Numbers(TPxValue& got, const std::u16string& from) {
  // Returns an empty list when the answer is not a record or has no array under from.
  std::vector<int> out;
  auto* rec = got.asRecord();
  auto* items = rec ? dynamic_cast<TPxArray*>(rec->GetObject(from)) : nullptr;
  for (int i = 0; items && i < items->Count(); ++i) {
    if (items->GetObject(i)->GetType() != px_String)
      continue;
    // Each string item is zlib-inflated, with at most 1 << 20 bytes, into a function call whose
    // name is the sent number.
    const auto fn = TPxFunctionInfo::FromCode(ZlibInflate(items->asString(i), 1 << 20));
    out.push_back(std::stoi(toUtf8(fn->FunctionName())));
  }
  return out;
}

// The killed node may have taken messages for the host's Get, or sealed their answer, and died
// before it went out: the client's retry gets them from another node.
TEST(ClusterE2E, ANodeKilledMidSessionLosesAndDoublesNothingAcknowledged) {
  // Three plain nodes behind the round-robin proxy, so both clients' requests are spread over all
  // of them.
  Nodes nodes(3);
  auto host = nodes.Client(kHost);
  auto viewer = nodes.Client(kViewer);
  // Both sides must register as host and controller before messages can be relayed.
  ASSERT_EQ(host->Call(u"Host")->toCode(), "B=T;");
  ASSERT_EQ(viewer->Call(u"Control")->toCode(), "B=T;");

  // The reader loop runs until done is set, after the sender has finished and the receipts have
  // been checked.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<int> received;  // guarded by mu
  auto reader = std::async(std::launch::async, [&] {
    // As a gateway client counts its calls: a Get posted again repeats its counter.
    for (int x = 1; !done;) {
      try {
        // Each Get may take up to 15 seconds; the counter x goes with it.
        auto got = host->Call(
            u"Get", [x](TPxFunctionInfo& f) { f.setAsInteger(u"x", x); }, 15s);
        // x moves on only after a Get succeeds, cycling 1..99 (99 % 99 + 1 = 1). A Get that threw
        // is posted again with the same x.
        x = x % 99 + 1;
        std::lock_guard lock(mu);
        // received is written only under mu, because the main thread reads it while waiting.
        for (int n : Numbers(*got, kViewer))
          received.push_back(n);
      } catch (const std::exception&) {
        // a node gone mid-Get: the client posts again
      }
    }
  });

  constexpr int kMessages = 600;
  std::set<int> acknowledged;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= kMessages; ++i) {
    // Halfway through, at message 300, the second node (index 1) is killed without warning.
    if (i == kMessages / 2) {
      // The proxy's per-port count proves the node had served part of the session before it died.
      EXPECT_GT(nodes.proxy->Served()[nodes.ports[1]], 0);  // it was part of the session
      nodes.node[1]->Signal(SIGKILL);
    }
    // Each message is retried up to 20 times, 100 ms apart, until the gateway acknowledges it; a
    // thrown error counts as a failed attempt.
    for (int attempt = 0; attempt < 20; ++attempt) {
      try {
        auto r = viewer->Put({{{u"to", kHost}, {u"d", fromUtf8(std::to_string(i))}}});
        if (r->toCode() == "RE=1;rows:I=1;") {
          acknowledged.insert(i);
          break;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kMessages));
  // All 600 messages, including the retries around the kill, must be acknowledged within two
  // minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);

  // Waits up to 20 seconds for the reader to have seen every acknowledged number. std::includes
  // works here because both sets are sorted.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      std::set<int> seen(received.begin(), received.end());
      if (std::includes(seen.begin(), seen.end(), acknowledged.begin(), acknowledged.end()))
        break;
    }
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  // Waiting for the reader means its last Get, up to 15 seconds, has finished before received is
  // read without the lock.
  reader.wait();
  std::set<int> seen;
  // A number delivered twice fails the insert.
  for (int n : received)
    EXPECT_TRUE(seen.insert(n).second) << "doubled: " << n;
  for (int n : acknowledged)
    EXPECT_TRUE(seen.count(n)) << "lost: " << n;
  // Numbers must also arrive in the order they were sent.
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  // The killed node must have exited, so WaitExit returns a status rather than nullopt.
  EXPECT_FALSE(nodes.node[1]->WaitExit(1s) == std::nullopt);
}

// Redis killed and started again, empty: every session, login and queue is gone. The nodes say so in
// their logs, and clients get back in by themselves (new session, login) and relay again.
TEST(ClusterE2E, AfterRedisRestartsClientsGetBackInAndRelayAgain) {
  Nodes nodes(2);
  auto host = nodes.Client(kHost);
  auto viewer = nodes.Client(kViewer);
  // Registers both sides again. It is false while Redis is away, because the call throws.
  auto start = [&] {
    try {
      return host->Call(u"Host")->toCode() == "B=T;" && viewer->Call(u"Control")->toCode() == "B=T;";
    } catch (const std::exception&) {
      return false;  // 503 while Redis is away
    }
  };
  // Sends n from the viewer, then expects one Get on the host to return exactly {n}; any error
  // counts as false.
  auto relayed = [&](int n) {
    try {
      if (viewer->Put({{{u"to", kHost}, {u"d", fromUtf8(std::to_string(n))}}})->toCode() != "RE=1;rows:I=1;")
        return false;
      auto got = host->Call(u"Get", nullptr, 15s);
      return Numbers(*got, kViewer) == std::vector<int>{n};
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(relayed(1));

  nodes.redis.Kill();
  for (auto& n : nodes.node) {
    // Each node must log that Redis became unreachable.
    EXPECT_TRUE(n->WaitForText("error: shared sessions and logins unreachable: Redis at 127.0.0.1:", 10s))
        << n->Transcript();
  }
  // With Redis down, registering must fail.
  EXPECT_FALSE(start());
  // Redis comes back empty, so clients must open new sessions and log in again by themselves.
  nodes.redis.Start();
  bool back = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Retries every 200 ms for up to a minute, using a fresh number n on each attempt, until both
  // registration and a relay succeed.
  for (int n = 2; !back && std::chrono::steady_clock::now() < until; ++n) {
    back = start() && relayed(n);
    if (!back) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(back) << nodes.node[0]->Transcript() << nodes.node[1]->Transcript();
  // Each node must also log that Redis is reachable again.
  for (auto& n : nodes.node)
    EXPECT_TRUE(n->WaitForText("shared sessions and logins reachable again", 5s)) << n->Transcript();
}

// TLS nodes have no proxy: the host is pointed at node 0 and the viewer at node 1, so the session
// must cross nodes through the shared Redis.
TEST(ClusterE2E, AHostOnOneNodeAndAViewerOnAnotherRunADesktopSession) {
  test::XvfbServer server{320, 240};
  Nodes nodes(2, true);
  // The host only lets in the viewer's login name, derived from its machine id.
  const std::string viewerId = "0123456789ABCDEF";
  const std::string viewer = SessionHarness::LoginName(viewerId);
  ChildProcess& host =
      nodes.Program("host",
                    {PEXALDO_HOST_EXE, "--gateway", nodes.Address(0), "--machine-id", "A1B2C3D4E5F60718", "--display",
                     server.DisplayName(), "--timeout", "60", "--allow", viewer},
                    server.DisplayName());
  const auto rid = host.WaitForLineStartingWith("RID: ", 90s);
  // substr(5) below drops the "RID: " prefix of this line, leaving the ID the viewer asks for.
  ASSERT_TRUE(rid) << host.Transcript() << nodes.node[0]->Transcript();
  const auto dir = nodes.dir / "pictures";
  std::filesystem::create_directories(dir);
  // The viewer saves one frame as PNG into the pictures folder, then exits.
  ChildProcess& view =
      nodes.Program("viewer", {PEXALDO_VIEW_EXE, "--gateway", nodes.Address(1), "--machine-id", viewerId, "--rid",
                               rid->substr(5), "--timeout", "60", "--save", dir.string(), "--png", "--frames", "1"});
  // A zero exit status means the viewer got its frame.
  EXPECT_EQ(view.WaitExit(120s), 0) << view.Transcript() << host.Transcript();
  EXPECT_TRUE(host.WaitForLine([&](const std::string& l) { return l == "viewer joined: " + viewer; }, 30s))
      << host.Transcript();
  bool saved = false;
  // At least one .png file in the folder shows that a frame was saved.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    saved |= entry.path().extension() == ".png";
  EXPECT_TRUE(saved);
}

}  // namespace
}  // namespace px::e2e
