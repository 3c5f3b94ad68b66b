// The relay across nodes: each test body runs on one gateway with its own router
// and on two gateways sharing a Redis (each client talking to one node), and must
// see the same answers. Then what only a cluster has: wake-ups across nodes and
// Redis going away mid-session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "../support/redis_server.h"
#include "gateserver/redis_link.h"
#include "gateserver/redis_router_script.h"
#include "relay_client.h"
#include "test_gateway.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using testing::ItemsFrom;
using testing::MessagesFrom;
using testing::Raw;
using testing::Refused;
using testing::TestGateway;
using testing::TestRedis;

const std::u16string kHost = u"HOST#0000000000000001", kViewer = u"HOST#0000000000000002",
                     kOther = u"HOST#0000000000000003";

enum class Nodes { One, TwoOnRedis };

void LogOut(Raw& r) {
  r.Call(u"Logout", [&](TPxFunctionInfo& f) {
    f.setAsText(u"user", r.User());
    f.setAsText(u"pwd", testing::PasswordFor(r.User()));
  });
}

class RelayNodes : public ::testing::TestWithParam<Nodes> {
 protected:
  // Node 1, and node 2 (the same gateway when there is one node).
  void Start(std::function<void(gate::GatewayConfig&)> tweak = nullptr, TestRedis::Options redisOptions = {}) {
    if (GetParam() == Nodes::TwoOnRedis)
      redis_ = std::make_unique<TestRedis>(redisOptions);
    dir_ = testing::MakeTempDir();
    auto config = [&](const char* node) {
      return [&, node](gate::GatewayConfig& c) {
        c.dbPath = (dir_ / "gateway.db").string();  // one store for the cluster
        if (redis_) {
          c.routerUrl = redis_->Url();
          c.nodeId = node;
        }
        if (tweak)
          tweak(c);
      };
    };
    first_ = std::make_unique<TestGateway>(config("n1"));
    if (redis_)
      second_ = std::make_unique<TestGateway>(config("n2"));
  }
  void SetUp() override {
    // A command Redis refuses is a fault of ours, whatever the test does.
    gate::SetLogObserver([this](const std::string& line) {
      if (line.find("Redis refused") == std::string::npos)
        return;
      std::lock_guard lock(refusedMu_);
      refusedLines_.push_back(line);
    });
  }
  void TearDown() override {
    gate::SetLogObserver(nullptr);
    for (const std::string& line : refusedLines_)
      ADD_FAILURE() << line;
    second_.reset();
    first_.reset();
    redis_.reset();
    std::error_code ec;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t Port1() const { return first_->Port(); }
  std::uint16_t Port2() const { return (second_ ? second_ : first_)->Port(); }
  gate::Router& Relay() { return first_->Gw().Relay(); }

  std::unique_ptr<TestRedis> redis_;
  std::mutex refusedMu_;
  std::vector<std::string> refusedLines_;
  std::filesystem::path dir_;
  std::unique_ptr<TestGateway> first_, second_;
};

// Sends "<prefix>0" .. "<prefix>N-1" in Puts of a few rows each; a row refused
// (not acknowledged) is sent again.
void SendNumbered(Raw& from, const std::u16string& to, const std::string& prefix, int count) {
  for (int next = 0; next < count;) {
    const int end = std::min(count, next + 7);
    std::vector<std::vector<std::pair<std::u16string, std::u16string>>> rows;
    for (int i = next; i < end; ++i)
      rows.push_back({{u"to", to}, {u"d", fromUtf8(prefix + std::to_string(i))}});
    std::unique_ptr<TPxValue> put;
    try {
      put = from.Put(rows);
    } catch (const EPxExecuteError&) {
      // 503 while the shared sessions are unreachable: nothing was read, sent again.
    }
    int acknowledged = end - next;
    if (!put || put->isType() != px_Record) {
      acknowledged = 0;
    } else if (!Refused(*put).empty()) {
      // The rows before the first refused one went; the rest is sent again.
      const std::string first = Refused(*put).front();
      acknowledged = std::stoi(first.substr(first.find_first_of("0123456789"))) - 1;
    }
    if (acknowledged < end - next)
      std::this_thread::sleep_for(50ms);
    next += acknowledged;
  }
}

// Reads messages from one sender until `count` arrived (or a minute passed).
std::vector<std::string> Receive(Raw& reader, const std::u16string& from, std::size_t count) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // As a gateway client counts its calls: a Get posted again repeats its counter, the next one
  // does not (the gateway tells them apart so).
  for (int x = 1; got.size() < count && std::chrono::steady_clock::now() < deadline;) {
    std::unique_ptr<TPxValue> answer;
    try {
      answer = reader.Call(u"Get", [x](TPxFunctionInfo& f) { f.setAsInteger(u"x", x); }, 30s);
      x = x % 99 + 1;
    } catch (const EPxExecuteError&) {
      std::this_thread::sleep_for(50ms);  // 503 while the shared sessions are unreachable
      continue;
    }
    for (auto& m : MessagesFrom(*answer, from))
      got.push_back(m);
  }
  return got;
}

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back("FC=" + prefix + std::to_string(i) + ";RE=0;");
  return out;
}

TEST_P(RelayNodes, ThousandMessagesEachWayArriveInOrderOnce) {
  Start();
  Raw hostGet(Port1(), kHost), hostPut(Port1(), kHost), viewerGet(Port2(), kViewer), viewerPut(Port2(), kViewer);
  ASSERT_EQ(hostGet.Call(u"Host")->isType(), px_Boolean);
  ASSERT_EQ(viewerGet.Call(u"Control")->isType(), px_Boolean);
  constexpr int kCount = 1000;
  std::vector<std::string> atViewer, atHost;
  std::thread toViewer([&] { SendNumbered(hostPut, kViewer, "h", kCount); });
  std::thread toHost([&] { SendNumbered(viewerPut, kHost, "v", kCount); });
  std::thread readViewer([&] { atViewer = Receive(viewerGet, kHost, kCount); });
  atHost = Receive(hostGet, kViewer, kCount);
  for (auto* t : {&toViewer, &toHost, &readViewer})
    t->join();
  EXPECT_EQ(atViewer, Numbered("h", kCount));
  EXPECT_EQ(atHost, Numbered("v", kCount));
}

TEST_P(RelayNodes, GroupsPresenceAndRefusalsAreTheSame) {
  Start([](gate::GatewayConfig& c) { c.longPollSec = 1; });
  Raw owner(Port1(), kHost), member(Port2(), kViewer), other(Port2(), kOther);
  ASSERT_EQ(owner.Call(u"Host")->isType(), px_Boolean);
  for (Raw* r : {&member, &other})
    ASSERT_EQ(r->Call(u"Control")->isType(), px_Boolean);

  auto put = owner.Put({{{u"s", u"desk"}, {u"user", kViewer}}, {{u"fn", u"DESK"}, {u"d", u"hello"}}});
  EXPECT_TRUE(Refused(*put).empty());
  auto got = member.Call(u"Get");
  auto items = ItemsFrom(*got, kHost);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].rfind("RE=4;on:B=T;fn:T=4\"desk\";user:T=21\"HOST#0000000000000001\";info:RE=", 0), 0u);
  EXPECT_EQ(MessagesFrom(*got, kHost), std::vector<std::string>{"FC=hello;RE=0;"});
  auto mine = owner.Call(u"Get");
  ASSERT_EQ(ItemsFrom(*mine, kHost).size(), 1u);
  EXPECT_EQ(ItemsFrom(*mine, kHost)[0].rfind("RE=4;on:B=T;fn:T=4\"desk\";user:T=21\"HOST#0000000000000002\"", 0), 0u);

  put = other.Put({{{u"fn", u"desk"}, {u"d", u"intruder"}},
                   {{u"t", u"desk"}, {u"user", kHost}},
                   {{u"to", u"HOST#nobody"}, {u"d", u"x"}},
                   {{u"zz", u"?"}},
                   {{u"s", u"g"}}});
  EXPECT_EQ(Refused(*put),
            (std::vector<std::string>{"row 1: not a group of the sender", "row 2: not a member of that group",
                                      "row 3: user not logged in", "row 4: unknown row", "row 5: bad group row"}));
  EXPECT_EQ(member.Call(u"Get")->asCode(), "RE=0;");  // nothing reached the member

  // The member leaves by itself; the owner is told under its own name.
  EXPECT_TRUE(Refused(*member.Put({{{u"t", u"desk"}, {u"user", kHost}}})).empty());
  mine = owner.Call(u"Get");
  ASSERT_EQ(ItemsFrom(*mine, kHost).size(), 1u);
  EXPECT_EQ(ItemsFrom(*mine, kHost)[0], "RE=3;off:B=T;fn:T=4\"desk\";user:T=21\"HOST#0000000000000002\";");
  member.Call(u"Get");

  // Presence: the viewer messaged the host, so it hears the host leave, then come back.
  EXPECT_TRUE(Refused(*member.Put({{{u"to", kHost}, {u"d", u"hi"}}, {{u"s", u"mine"}, {u"user", kHost}}})).empty());
  member.Call(u"Get");
  LogOut(owner);
  got = member.Call(u"Get");
  EXPECT_EQ(ItemsFrom(*got, kHost), std::vector<std::string>{"B=;"});
  EXPECT_EQ(ItemsFrom(*got, kViewer),
            std::vector<std::string>{"RE=3;off:B=T;fn:T=4\"mine\";user:T=21\"HOST#0000000000000001\";"});
  Raw back(Port1(), kHost);
  ASSERT_EQ(back.Call(u"Host")->isType(), px_Boolean);
  got = member.Call(u"Get");
  items = ItemsFrom(*got, kHost);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rfind("RE=2;in:B=T;info:RE=", 0), 0u) << items[0];
  // The other user never dealt with the host: it heard nothing of it.
  EXPECT_EQ(other.Call(u"Get")->asCode(), "RE=0;");
}

TEST_P(RelayNodes, QueueBoundsRowLimitAndSharedMessages) {
  Start([](gate::GatewayConfig& c) {
    c.maxQueueItems = 3;
    c.maxPutRows = 6;
  });
  Raw reader(Port2(), kViewer), sender(Port1(), kOther), second(Port2(), kHost);
  for (Raw* r : {&reader, &sender, &second})
    ASSERT_EQ(r->Call(u"Control")->isType(), px_Boolean);
  auto put = sender.Put({{{u"to", kViewer}, {u"d", u"m1"}},
                         {{u"to", kViewer}, {u"d", u"m2"}},
                         {{u"to", kViewer}, {u"d", u"m3"}},
                         {{u"to", kViewer}, {u"d", u"m4"}},
                         {{u"to", kViewer}, {u"d", u"m5"}},
                         {{u"zz", u"?"}},
                         {{u"to", kViewer}, {u"d", u"m7"}},
                         {{u"to", kViewer}, {u"d", u"m8"}}});
  EXPECT_EQ(put->asRecord()->asInteger(u"rows"), 8);
  EXPECT_EQ(Refused(*put),
            (std::vector<std::string>{"row 4: queue of the addressee is full", "row 5: queue of the addressee is full",
                                      "row 6: unknown row", "rows 7-8: more rows than one Put may carry"}));
  auto got = reader.Call(u"Get");
  EXPECT_EQ(MessagesFrom(*got, kOther), (std::vector<std::string>{"FC=m1;RE=0;", "FC=m2;RE=0;", "FC=m3;RE=0;"}));
  EXPECT_EQ(Relay().Stats().messageBytes, 0u);

  // A group message waits once for both members, until the last one reads it.
  put = sender.Put({{{u"s", u"all"}, {u"user", kViewer}}, {{u"s", u"all"}, {u"user", kHost}}});
  EXPECT_TRUE(Refused(*put).empty());
  reader.Call(u"Get");
  second.Call(u"Get");
  put = sender.Put({{{u"fn", u"all"}, {u"d", std::u16string(2000, u'x')}}});
  EXPECT_TRUE(Refused(*put).empty());
  const std::size_t once = Relay().Stats().messageBytes;
  EXPECT_GT(once, 0u);
  EXPECT_LT(once, 2000u);  // packed, and not twice
  EXPECT_EQ(MessagesFrom(*reader.Call(u"Get"), kOther).size(), 1u);
  EXPECT_EQ(Relay().Stats().messageBytes, once);
  EXPECT_EQ(MessagesFrom(*second.Call(u"Get"), kOther).size(), 1u);
  EXPECT_EQ(Relay().Stats().messageBytes, 0u);
  EXPECT_GE(Relay().Stats().messageBytesPeak, once);
}

// A Get held on one node answers at once when a Put reaches the other one, and a
// newer Get of the same login on another node answers the older one.
TEST_P(RelayNodes, HeldGetIsWokenFromTheOtherNode) {
  Start([](gate::GatewayConfig& c) { c.longPollSec = 30; });
  Raw viewer1(Port1(), kViewer), viewer2(Port2(), kViewer), host(Port2(), kHost);
  ASSERT_EQ(viewer1.Call(u"Control")->isType(), px_Boolean);
  ASSERT_EQ(host.Call(u"Host")->isType(), px_Boolean);
  const auto held = Relay().Stats().held;

  std::unique_ptr<TPxValue> first;
  std::thread waiting([&] { first = viewer1.Call(u"Get", nullptr, 40s); });
  while (Relay().Stats().held == held)
    std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Refused(*host.Put({{{u"to", kViewer}, {u"d", u"wake"}}})).empty());
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // woken, not the long poll
  EXPECT_EQ(MessagesFrom(*first, kHost), std::vector<std::string>{"FC=wake;RE=0;"});

  waiting = std::thread([&] { first = viewer1.Call(u"Get", nullptr, 40s); });
  while (Relay().Stats().held == held + 1)
    std::this_thread::sleep_for(10ms);
  std::unique_ptr<TPxValue> second;
  std::thread newer([&] { second = viewer2.Call(u"Get", nullptr, 40s); });
  t0 = std::chrono::steady_clock::now();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(first->asCode(), "RE=0;");
  while (Relay().Stats().held == held + 2)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Refused(*host.Put({{{u"to", kViewer}, {u"d", u"again"}}})).empty());
  newer.join();
  EXPECT_EQ(MessagesFrom(*second, kHost), std::vector<std::string>{"FC=again;RE=0;"});
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayNodes, ::testing::Values(Nodes::One, Nodes::TwoOnRedis), [](const auto& info) {
  return info.param == Nodes::One ? "OneNode" : "TwoNodesOnRedis";
});

// Redis crashes mid-session (with the append-only file a production server runs
// with): one line when it goes, one when it is back; rows refused meanwhile are
// sent again by the client, and nothing acknowledged is lost or doubled.
class RelayCluster : public RelayNodes {};  // two nodes on Redis only

TEST_P(RelayCluster, ClientsRecoverAndNothingAcknowledgedIsLost) {
  std::mutex mu;
  std::vector<std::string> lines, sessionLines;
  gate::SetLogObserver([&](const std::string& line) {
    std::lock_guard lock(mu);
    // The sessions live in Redis too: whichever needs it first notices the outage.
    if (line.find("shared sessions and logins") != std::string::npos)
      sessionLines.push_back(line);
    if (line.find("router: ") == std::string::npos)
      return;
    lines.push_back(line);
  });
  Start([](gate::GatewayConfig& c) { c.longPollSec = 2; }, TestRedis::Options{.appendOnly = true});
  Raw hostGet(Port1(), kHost), hostPut(Port1(), kHost), viewerGet(Port2(), kViewer), viewerPut(Port2(), kViewer);
  ASSERT_EQ(hostGet.Call(u"Host")->isType(), px_Boolean);
  ASSERT_EQ(viewerGet.Call(u"Control")->isType(), px_Boolean);
  constexpr int kCount = 300;
  std::vector<std::string> atViewer, atHost;
  std::thread toViewer([&] { SendNumbered(hostPut, kViewer, "h", kCount); });
  std::thread toHost([&] { SendNumbered(viewerPut, kHost, "v", kCount); });
  std::thread readViewer([&] { atViewer = Receive(viewerGet, kHost, kCount); });
  std::thread readHost([&] { atHost = Receive(hostGet, kViewer, kCount); });
  std::this_thread::sleep_for(300ms);
  redis_->Kill();
  std::this_thread::sleep_for(1s);
  redis_->Start();
  for (auto* t : {&toViewer, &toHost, &readViewer, &readHost})
    t->join();
  gate::SetLogObserver(nullptr);
  EXPECT_EQ(atViewer, Numbered("h", kCount));
  EXPECT_EQ(atHost, Numbered("v", kCount));
  // Per node: one line when Redis goes, one when it is back, nothing in between.
  for (const std::string node : {"[n1] ", "[n2] "}) {
    std::vector<std::string> seen;
    for (const std::string& l : lines) {
      if (l.rfind(node, 0) != 0)
        continue;
      if (l.find("router: Redis unreachable: ") != l.npos)
        seen.push_back("down");
      else if (l.find("router: Redis reachable again") != l.npos)
        seen.push_back("up");
      else
        ADD_FAILURE() << l;
    }
    if (seen.empty())
      continue;  // a node with nothing to do meanwhile may not notice
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ(seen[i], i % 2 ? "up" : "down") << node << i;
    EXPECT_EQ(seen.back(), "up") << node;
  }
  EXPECT_FALSE(lines.empty() && sessionLines.empty());
}

// A logout on one node answers the login's Get held on the other at once; a node
// that stops answers its own held Gets only.
TEST_P(RelayCluster, LogoutAndStopReachTheRightGets) {
  Start([](gate::GatewayConfig& c) { c.longPollSec = 30; });
  Raw viewer1(Port1(), kViewer), viewer2(Port2(), kViewer), host1(Port1(), kHost), host2(Port2(), kHost);
  ASSERT_EQ(viewer1.Call(u"Control")->isType(), px_Boolean);
  ASSERT_EQ(host2.Call(u"Host")->isType(), px_Boolean);
  auto waitHeld = [&](std::uint64_t n) {
    while (Relay().Stats().held < n)
      std::this_thread::sleep_for(10ms);
  };
  const auto held = Relay().Stats().held;
  std::unique_ptr<TPxValue> got;
  std::thread waiting([&] { got = viewer1.Call(u"Get", nullptr, 40s); });
  waitHeld(held + 1);
  auto t0 = std::chrono::steady_clock::now();
  LogOut(viewer2);
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(got->asCode(), "RE=0;");

  // The host's Get waits on node 1; node 2 stops; a message still reaches the host.
  Raw viewer(Port1(), kOther);
  ASSERT_EQ(viewer.Call(u"Control")->isType(), px_Boolean);
  waiting = std::thread([&] { got = host1.Call(u"Get", nullptr, 40s); });
  waitHeld(held + 2);
  second_.reset();
  EXPECT_TRUE(Refused(*viewer.Put({{{u"to", kHost}, {u"d", u"still here"}}})).empty());
  waiting.join();
  EXPECT_EQ(MessagesFrom(*got, kOther), std::vector<std::string>{"FC=still here;RE=0;"});
}

// A node that dies with a login whose Get it held leaves that login in the relay, the Get
// marked as held by it; a live node's sweep ends the login (its watchers hear the logout), also
// when its end as a login was never told (here: a login deadline no test reaches).
TEST_P(RelayCluster, ALoginWhoseNodeDiedIsEndedByTheOthers) {
  Start([](gate::GatewayConfig& c) {
    c.longPollSec = 1;
    c.loginDeadlineSec = 3600;
  });
  Raw viewer(Port1(), kViewer), host(Port2(), kHost);
  ASSERT_EQ(viewer.Call(u"Control")->isType(), px_Boolean);
  ASSERT_EQ(host.Call(u"Host")->isType(), px_Boolean);
  ASSERT_TRUE(Refused(*viewer.Put({{{u"to", kHost}, {u"d", u"hello"}}})).empty());
  ASSERT_EQ(MessagesFrom(*host.Call(u"Get"), kViewer).size(), 1u);
  const auto peers = Relay().Stats().peers;
  second_.reset();
  // What a killed node leaves: its Get still marked held, by a node that no longer renews its key.
  gate::RedisLink(redis_->Url()).Command({"HSET", "px:r:p:HOST#0000000000000001", "gn", "killed-node", "gt", "1"});

  const auto t0 = std::chrono::steady_clock::now();
  bool loggedOut = false;
  while (!loggedOut && std::chrono::steady_clock::now() - t0 < 40s) {
    auto got = viewer.Call(u"Get", nullptr, 30s);
    for (const std::string& item : testing::ItemsFrom(*got, kHost))
      loggedOut = loggedOut || item == "B=;";
  }
  EXPECT_TRUE(loggedOut);
  EXPECT_EQ(Relay().Stats().peers, peers - 1);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayCluster, ::testing::Values(Nodes::TwoOnRedis), [](const auto&) {
  return "TwoNodesOnRedis";
});

}  // namespace
}  // namespace px

namespace px::gate {
namespace {

// The router's library on a Redis of its own, called as node "node-t" with roomy limits.
struct ScriptOnRedis {
  RedisReply Call(std::vector<std::string> args, const std::string& key = {}) {
    std::vector<std::string> all{args[0], "node-t", "100", "1000000", "1000000"};
    all.insert(all.end(), args.begin() + 1, args.end());
    return link.Call(RedisRouterLibrary(), "route",
                     key.empty() ? std::vector<std::string>{} : std::vector<std::string>{key}, all);
  }

  testing::TestRedis redis;
  RedisLink link{redis.Url()};
};

// A call sent again after its connection broke (its reply lost) gets the first
// reply instead of running twice: rows are not delivered twice, items not taken twice.
TEST(RedisRouterScript, ACallSentAgainUnderItsKeyRunsOnce) {
  ScriptOnRedis on;
  RedisLink& link = on.link;
  auto call = [&](const std::string& key, std::vector<std::string> args) { return on.Call(std::move(args), key); };
  call("", {"start", "A", "id-a", "a", "", "1", "1"});
  call("", {"start", "B", "id-b", "b", "", "1", "1"});
  const std::vector<std::string> put{"put", "A", "id-a", "a",  "", "1", "1", "0", "",   "0",
                                     "0",   "0", "1",    "to", "", "",  "b", "B", "msg"};
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call("px:r:done:t:1", put).elements[0].integer, 0);
  EXPECT_EQ(link.Command({"LLEN", "px:r:q:B"}).integer, 1);

  const std::vector<std::string> get{"get", "B", "id-b", "b", "", "7", "s-b", "0"};
  for (int i = 0; i < 2; ++i) {
    const RedisReply r = call("px:r:done:t:2", get);
    EXPECT_EQ(r.elements[0].integer, 1);
    ASSERT_EQ(r.elements[1].elements.size(), 2u);
    EXPECT_EQ(r.elements[1].elements[1].str, "msg");
  }
  EXPECT_EQ(link.Command({"LLEN", "px:r:q:B"}).integer, 0);
  EXPECT_EQ(link.Command({"GET", "px:r:mem"}).str, "0");

  // A node died holding A's Get: the sweep ends A, and B, which watched it, hears of
  // the logout. B, held by a live node, stays.
  call("", {"get", "A", "id-a", "a", "", "8"});  // held on "node-t", which never said it is alive
  call("", {"put", "B", "id-b", "b", "", "1", "1", "0", "", "0", "0", "0", "1", "to", "", "", "a", "A", "hi"});
  link.Command({"HSET", "px:r:p:B", "gn", "live", "gt", "1"});
  link.Command({"SET", "px:r:node:live", "1"});
  const RedisReply swept = call("", {"sweep", "", "-1"});
  ASSERT_EQ(swept.elements[1].elements.size(), 1u);
  EXPECT_EQ(swept.elements[1].elements[0].str, "a");
  EXPECT_EQ(link.Command({"EXISTS", "px:r:p:A"}).integer, 0);
  const RedisReply queue = link.Command({"LRANGE", "px:r:q:B", "0", "-1"});
  ASSERT_EQ(queue.elements.size(), 1u);
  EXPECT_EQ(queue.elements[0].str, "1:o1:a");
  EXPECT_EQ(link.Command({"GET", "px:r:mem"}).str, "0");
}

// A Get's answer stays in Redis until the login's next Get: a retry of the request it answered
// gets it again, in front of newer items; a Get that is no retry, or of another request, does not.
TEST(RedisRouterScript, AnAnswerThatNeverWentOutIsHandedToTheRetry) {
  ScriptOnRedis on;
  RedisLink& link = on.link;
  auto call = [&](std::vector<std::string> args) { return on.Call(std::move(args)); };
  call({"start", "A", "id-a", "a", "", "1", "1"});
  call({"start", "B", "id-b", "b", "", "1", "1"});
  auto put = [&](const std::string& msg) {
    call({"put", "A", "id-a", "a", "", "0", "1", "0", "", "0", "0", "0", "1", "to", "", "", "b", "B", msg});
  };
  int token = 0;
  // The messages a Get of B answered; empty when it was held.
  auto get = [&](const std::string& request, bool resent) {
    const RedisReply r = call({"get", "B", "id-b", "b", "", std::to_string(++token), request, resent ? "1" : "0"});
    std::vector<std::string> out;
    for (std::size_t i = 1; i < r.elements[1].elements.size(); i += 2)
      out.push_back(r.elements[1].elements[i].str);
    return out;
  };
  using V = std::vector<std::string>;
  put("m1");
  EXPECT_EQ(get("s1", false), V{"m1"});
  put("m2");
  EXPECT_EQ(get("s1", true), (V{"m1", "m2"}));  // the answer with m1 was lost
  EXPECT_EQ(get("s1", true), (V{"m1", "m2"}));  // and that one too
  EXPECT_EQ(get("s1", false), V{});             // arrived: nothing again
  EXPECT_EQ(get("s1", true), V{});

  // A held Get that takes a message keeps its answer the same way.
  EXPECT_EQ(get("s1", false), V{});
  put("m3");
  const RedisReply took = call({"take", "B", "id-b", std::to_string(token), "s1"});
  ASSERT_EQ(took.elements[0].integer, 1);
  EXPECT_EQ(get("s1", true), V{"m3"});
  EXPECT_EQ(get("s2", true), V{});  // a retry of another request
  put("m4");
  EXPECT_EQ(get("s2", true), V{"m4"});
  EXPECT_EQ(link.Command({"GET", "px:r:mem"}).str, "0");

  // The login's end drops what its last answer carried.
  call({"end", "B", "id-b"});
  EXPECT_EQ(link.Command({"EXISTS", "px:r:f:B"}).integer, 0);
}

// Two users who exchanged messages hear of each other's logouts, also after one of them logged in
// again in between: its first message then renews what each knows of the other.
TEST(RedisRouterScript, ContactsOutliveALoginOfTheOtherSide) {
  ScriptOnRedis on;
  auto call = [&](std::vector<std::string> args) { return on.Call(std::move(args)); };
  auto put = [&](const std::string& from, const std::string& id, const std::string& to, const std::string& msg) {
    std::string fromName = from, toName = to;
    for (auto* n : {&fromName, &toName})
      (*n)[0] = static_cast<char>(std::tolower((*n)[0]));
    call({"put", from, id, fromName, "", "1", "1", "0", "", "0", "0", "0", "1", "to", "", "", toName, to, msg});
  };
  call({"start", "A", "id-a", "a", "", "1", "1"});
  call({"start", "B", "id-b", "b", "", "1", "1"});
  put("A", "id-a", "B", "m1");
  put("B", "id-b", "A", "m2");
  call({"end", "B", "id-b"});
  call({"start", "B", "id-b2", "b", "", "1", "1"});
  put("A", "id-a", "B", "m3");
  call({"end", "A", "id-a"});
  const RedisReply queue = on.link.Command({"LRANGE", "px:r:q:B", "0", "-1"});
  ASSERT_FALSE(queue.elements.empty());
  EXPECT_EQ(queue.elements.back().str, "1:o1:a");
}

// Flow control in the script: a group message left untaken beyond the bound names its
// addressee and notes the waiting node, whose release the take publishes; an addressee whose
// Get is held by a live node takes at once, so nothing waits for it.
TEST(RedisRouterScript, AnUntakenGroupMessageHoldsItsSenderUntilTheTakePublishesTheRelease) {
  ScriptOnRedis on;
  RedisLink& link = on.link;
  auto call = [&](std::vector<std::string> args) { return on.Call(std::move(args)); };
  std::mutex mu;
  std::vector<std::string> wakes;
  RedisSubscriber subscriber(on.redis.Url());
  subscriber.Subscribe("px:r:wake:node-t", [&](const std::string&, const std::string& payload) {
    std::lock_guard lock(mu);
    wakes.push_back(payload);
  });
  subscriber.Start();
  while (!subscriber.Subscribed())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto woken = [&](const std::string& payload) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (std::find(wakes.begin(), wakes.end(), payload) != wakes.end())
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  call({"start", "A", "id-a", "a", "", "1", "1"});
  call({"start", "B", "id-b", "b", "", "1", "1"});
  call({"put", "A", "id-a", "a", "", "1", "1", "0", "", "0", "0", "0", "1", "s", "desk", "DESK", "b", "B", ""});
  // Flow arguments: token 7, bound 3 bytes.
  auto send = [&](const std::string& token) {
    return call({"put", "A", "id-a", "a", "", "1", "1", "0", token, "3", "1000", "0", "1", "fn", "desk", "DESK", "", "",
                 "hello"});
  };
  RedisReply r = send("7");
  ASSERT_EQ(r.elements.size(), 5u);
  ASSERT_EQ(r.elements[4].elements.size(), 1u);
  EXPECT_EQ(r.elements[4].elements[0].str, "B");
  EXPECT_EQ(link.Command({"HGET", "px:r:ub:B", "A"}).str, "5");
  EXPECT_EQ(link.Command({"HEXISTS", "px:r:fw:B", "node-t\n7"}).integer, 1);

  r = call({"get", "B", "id-b", "b", "", "1", "s-b", "0"});
  EXPECT_EQ(r.elements[0].integer, 1);
  EXPECT_TRUE(woken("f7\nB"));
  EXPECT_EQ(link.Command({"EXISTS", "px:r:ub:B"}).integer, 0);
  EXPECT_EQ(link.Command({"EXISTS", "px:r:fw:B"}).integer, 0);

  // B's next Get is held on a live node: the same message holds nobody.
  link.Command({"SET", "px:r:node:node-t", "1"});
  EXPECT_EQ(call({"get", "B", "id-b", "b", "", "2", "s-b", "0"}).elements[0].integer, 0);
  r = send("8");
  EXPECT_TRUE(r.elements[4].elements.empty());
  EXPECT_TRUE(woken("wB"));
  EXPECT_EQ(link.Command({"HGET", "px:r:stats", "putsHeld"}).str, "1");
  subscriber.Stop();
}

}  // namespace
}  // namespace px::gate
