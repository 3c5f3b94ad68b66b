// Sessions and logins shared by gateway nodes through Redis: a client's requests
// may reach any node, one after the other or (replays) at the same time.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../support/redis_server.h"
#include "gateserver/redis_link.h"
#include "relay_client.h"
#include "round_robin_proxy.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using testing::ManualClient;
using testing::Raw;
using testing::RawPost;
using testing::TestGateway;

const std::u16string kUser = u"HOST#0000000000000001";

// Nodes on one Redis and one database, each reachable directly and all through a
// balancer that sends every request to the next node.
struct Cluster {
  explicit Cluster(int nodes = 2, std::function<void(gate::GatewayConfig&)> tweak = nullptr)
      : dir(testing::MakeTempDir()) {
    for (int i = 0; i < nodes; ++i) {
      node.push_back(std::make_unique<TestGateway>([&, i](gate::GatewayConfig& c) {
        testing::PlainHttp(c);
        c.routerUrl = redis.Url();
        c.nodeId = "node" + std::to_string(i + 1);
        c.dbPath = (dir / "gateway.db").string();
        if (tweak)
          tweak(c);
      }));
    }
    std::vector<std::uint16_t> ports;
    for (auto& n : node)
      ports.push_back(n->Port());
    proxy = std::make_unique<testing::RoundRobinProxy>(ports);
  }
  ~Cluster() {
    proxy.reset();
    node.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<Raw> Client(std::uint16_t port, const std::u16string& user = kUser) {
    auto c = std::make_unique<Raw>(port, user);
    c->SpeakPlain();
    return c;
  }

  testing::TestRedis redis;
  std::filesystem::path dir;
  std::vector<std::unique_ptr<TestGateway>> node;
  std::unique_ptr<testing::RoundRobinProxy> proxy;
};

std::string Code(const std::unique_ptr<TPxValue>& v) {
  return v ? v->toCode() : "(none)";
}

std::function<void(TPxFunctionInfo&)> SetParam(int value) {
  return [value](TPxFunctionInfo& f) { f.setAsInteger(u"n", value); };
}

TEST(ClusterSessions, AClientWhoseRequestsHopBetweenNodesStaysLoggedIn) {
  Cluster c;
  auto client = c.Client(c.proxy->Port());
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(Code(client->Call(u"User.Set", SetParam(i))), "B=T;") << i;
    EXPECT_EQ(Code(client->Call(u"User.Get")), "RE=1;n:I=" + std::to_string(i) + ";") << i;
  }
  const auto served = c.proxy->Served();
  ASSERT_EQ(served.size(), 2u);
  for (auto& [port, count] : served)
    EXPECT_GE(count, 6) << port;
  EXPECT_EQ(c.node[1]->Gw().Users().Count(), 1u);
  EXPECT_TRUE(c.node[0]->Gw().Users().HidOnline("0000000000000001"));

  EXPECT_EQ(Code(client->Call(u"Logout",
                              [](TPxFunctionInfo& f) {
                                f.setAsText(u"user", kUser);
                                f.setAsText(u"pwd", testing::PasswordFor(kUser));
                              })),
            "B=T;");
  for (auto& n : c.node) {
    EXPECT_EQ(n->Gw().Users().Count(), 0u);
    EXPECT_FALSE(n->Gw().Users().HidOnline("0000000000000001"));
  }
}

TEST(ClusterSessions, ANewLoginOnOneNodeLogsTheOldOneOutOnEveryNode) {
  Cluster c;
  auto first = c.Client(c.node[0]->Port());
  ASSERT_EQ(Code(first->Call(u"User.Set", SetParam(1))), "B=T;");
  auto second = c.Client(c.node[1]->Port());
  second->Module().OnLogin = [](TPxHttpConnection*, TPxValue* data) {
    testing::FillLogin(data, kUser, testing::PasswordFor(kUser));
    data->asFunction()->setAsString(u"id", "FEDCBA9876543210FEDCBA9876543210");
  };
  ASSERT_EQ(Code(second->Call(u"User.Get")), "RE=1;n:I=1;");
  EXPECT_EQ(Code(first->Call(u"User.Get")), "E=10\"LOGGED OUT\";");
  EXPECT_EQ(c.node[0]->Gw().Users().Count(), 1u);
  EXPECT_EQ(Code(second->Call(u"User.Get")), "RE=1;n:I=1;");
}

// A request loads its session and its login in one step through the folded login the
// session record keeps; a record whose folded login is missing or stale (written by an
// older node) still finds the right login.
TEST(ClusterSessions, ASessionRecordWithoutItsFoldedLoginStillFindsTheLogin) {
  Cluster c;
  auto client = c.Client(c.proxy->Port());
  ASSERT_EQ(Code(client->Call(u"User.Set", SetParam(1))), "B=T;");
  gate::RedisLink link(c.redis.Url());
  const auto sessions = link.Command({"KEYS", "px:s:*"}).elements;
  ASSERT_FALSE(sessions.empty());
  const std::vector<std::vector<std::string>> damage = {{"HSET", "uf", "HOST#SOMEONE ELSE"}, {"HDEL", "uf"}};
  for (const auto& d : damage) {
    for (const auto& key : sessions) {
      std::vector<std::string> command{d[0], key.str};
      command.insert(command.end(), d.begin() + 1, d.end());
      link.Command(command);
    }
    EXPECT_EQ(Code(client->Call(u"User.Get")), "RE=1;n:I=1;") << d[0];
  }
}

TEST(ClusterSessions, ARequestIsReadOnceInTheClusterAndReplaysChangeNothing) {
  Cluster c;
  const std::uint16_t a = c.node[0]->Port(), b = c.node[1]->Port();
  ManualClient m;
  ASSERT_NO_FATAL_FAILURE(m.Handshake(a, b));

  auto round = [&](std::uint16_t port) {
    const std::string body = m.crypt.EncryptRequest("FC=Nope;RE=0;", false);
    const int status = m.Post(port, "", body);
    std::string plain;
    bool z;
    if (status == 200) {
      EXPECT_EQ(m.crypt.DecryptResponse(m.last, plain, z), CryptStep::Ok);
    }
    return std::make_pair(status, body);
  };
  const auto first = round(a);
  ASSERT_EQ(first.first, 200);
  EXPECT_EQ(m.Post(b, "", first.second), 409);  // the same body through the other node
  EXPECT_EQ(m.Post(a, "", first.second), 409);
  ASSERT_EQ(round(b).first, 200);  // nothing moved: the client goes on

  // One body at two nodes at the same time: one reads it, the other refuses it.
  for (int i = 0; i < 10; ++i) {
    const std::string body = m.crypt.EncryptRequest("FC=Nope;RE=0;", false);
    ManualClient ma = m, mb = m;
    auto fa = std::async(std::launch::async, [&] { return ma.Post(a, "", body); });
    auto fb = std::async(std::launch::async, [&] { return mb.Post(b, "", body); });
    const int sa = fa.get(), sb = fb.get();
    ASSERT_EQ(std::min(sa, sb), 200) << i;
    ASSERT_EQ(std::max(sa, sb), 409) << i;
    std::string plain;
    bool z;
    ASSERT_EQ(m.crypt.DecryptResponse(sa == 200 ? ma.last : mb.last, plain, z), CryptStep::Ok);
  }
  EXPECT_EQ(round(a).first, 200);
}

// The calls of a body raced to two nodes run on one node only, also where the node makes the
// request's claim in the same step as the call: a Put's rows are delivered once, a Get's items
// handed over once, and the losing node changes nothing the client notices.
TEST(ClusterSessions, ARacedPutOrGetRunsOnOneNodeOnly) {
  Cluster c(2, [](gate::GatewayConfig& g) { g.longPollSec = 1; });
  const std::uint16_t a = c.node[0]->Port(), b = c.node[1]->Port();
  const std::u16string kPeer = u"HOST#0000000000000002";
  auto peer = c.Client(a, kPeer);
  ASSERT_EQ(Code(peer->Call(u"Host")), "B=T;");

  ManualClient m;
  ASSERT_NO_FATAL_FAILURE(m.Handshake(a, b));
  // The winner's answer, decrypted; both nodes get the same body at the same time.
  auto race = [&](const TPxFunctionInfo& call) {
    const std::string body = m.crypt.EncryptRequest(call.toCode(), false);
    ManualClient ma = m, mb = m;
    auto fa = std::async(std::launch::async, [&] { return ma.Post(a, "", body); });
    auto fb = std::async(std::launch::async, [&] { return mb.Post(b, "", body); });
    const int sa = fa.get(), sb = fb.get();
    EXPECT_EQ(std::min(sa, sb), 200);
    EXPECT_EQ(std::max(sa, sb), 409);
    std::string plain;
    bool z;
    EXPECT_EQ(m.crypt.DecryptResponse(sa == 200 ? ma.last : mb.last, plain, z), CryptStep::Ok);
    return z ? ZlibInflate(plain, 1 << 20) : plain;
  };
  TPxFunctionInfo login(u"Login");
  login.setAsText(u"user", kUser);
  login.setAsText(u"pwd", testing::PasswordFor(kUser));
  login.setAsString(u"id", "raced");
  ASSERT_NE(race(login).find("RID"), std::string::npos);

  constexpr int kRounds = 8;
  for (int i = 0; i < kRounds; ++i) {
    TPxFunctionInfo put(u"Put");
    put.setAsInteger(u"x", 1);
    TPxDataSet* rows = put.NewDataSet(u"p");
    rows->Append();
    rows->setAsText(u"to", kPeer);
    rows->setAsString(u"d", ZlibCompress(TPxFunctionInfo(fromUtf8("m" + std::to_string(i))).toCode(), -1));
    EXPECT_NE(race(put).find("rows"), std::string::npos) << i;
  }
  auto got = peer->Call(u"Get");
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::MessagesFrom(*got, kUser).size(), static_cast<std::size_t>(kRounds));

  // The other way: the peer's messages are queued, and the raced Get hands them over once.
  ASSERT_TRUE(peer->Put({{{u"to", kUser}, {u"d", u"one"}}}));
  ASSERT_TRUE(peer->Put({{{u"to", kUser}, {u"d", u"two"}}}));
  auto messages = [&](const std::string& plain) {
    std::size_t pos = 0;
    auto value = TPxValue::FromCode(plain, pos, 64);
    return testing::MessagesFrom(*value, kPeer);
  };
  EXPECT_EQ(messages(race(TPxFunctionInfo(u"Get"))).size(), 2u);
  EXPECT_EQ(messages(race(TPxFunctionInfo(u"Get"))).size(), 0u);  // held until the long poll ends
}

TEST(ClusterSessions, ALoginEndsOnceItsClientAndTheNodeHoldingItAreGone) {
  Cluster c(2, [](gate::GatewayConfig& g) {
    g.loginDeadlineSec = 1;
    g.longPollSec = 2;
  });
  // A client that moves between nodes keeps its login past several deadlines.
  auto mover = c.Client(c.proxy->Port(), u"HOST#0000000000000002");
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(Code(mover->Call(u"User.Set", SetParam(1))), "B=T;");
    std::this_thread::sleep_for(300ms);
  }

  // One whose Get is held on node 2 when both go.
  auto held = c.Client(c.node[1]->Port());
  ASSERT_EQ(Code(held->Call(u"Host")), "B=T;");
  auto get = std::async(std::launch::async, [&] { return held->Call(u"Get"); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.node[0]->Gw().Users().Count(), 2u);
  c.node[1]->Stop();
  get.wait();
  held.reset();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(c.node[0]->Gw().Users().HidOnline("0000000000000001"));  // not before the deadline
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c.node[0]->Gw().Users().HidOnline("0000000000000001") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(c.node[0]->Gw().Users().HidOnline("0000000000000001"));
  EXPECT_TRUE(c.node[0]->Gw().Users().HidOnline("0000000000000002"));  // gone quiet less than the deadline ago
}

TEST(ClusterSessions, ClientsRecoverByThemselvesWhenRedisRestarts) {
  Cluster c;
  auto client = c.Client(c.proxy->Port());
  ASSERT_EQ(Code(client->Call(u"User.Set", SetParam(7))), "B=T;");
  c.redis.Kill();
  // While Redis is away the nodes answer 503 (logged) and lose nothing of their own.
  EXPECT_EQ(
      RawPost(c.node[0]->Port(), "/$rdgate?ID=NEW&ACTION=HELLO", "x", boost::beast::http::verb::post, false).status,
      503);
  c.redis.Start();  // empty: every session and login is gone
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got != "RE=1;n:I=7;" && std::chrono::steady_clock::now() < deadline) {
    try {
      got = Code(client->Call(u"User.Get", nullptr, 5s));
    } catch (const std::exception& e) {
      got = e.what();  // the 503 of a node that tried Redis before it was back
    }
  }
  EXPECT_EQ(got, "RE=1;n:I=7;");  // parameters live in the store
  EXPECT_EQ(c.node[1]->Gw().Users().Count(), 1u);
}

}  // namespace
}  // namespace px
