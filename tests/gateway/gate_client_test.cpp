// Gateway clients against a real gateway on loopback: several clients in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "gate_peer.h"

namespace px {
namespace {

using namespace px::testing;

// Every test runs against one gateway and against a cluster.
using GateClient = GatewayTopologyTest;
INSTANTIATE_GATEWAY_TOPOLOGIES(GateClient);

const std::u16string kA = HostName("A0000000000000A1");
const std::u16string kB = HostName("B0000000000000B2");
const std::u16string kC = HostName("C0000000000000C3");

std::vector<std::string> Expected(const std::u16string& from, std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back("msg " + toUtf8(from) + " msg " + std::to_string(n));
  return out;
}

TEST_P(GateClient, TwoClientsExchangeMessagesBothWaysInOrder) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer a(gw.Port(), kA, false, true, &loop);  // events on this thread
  GatePeer b(gw.Port(), kB, true, true);
  bool onMain = true;
  a.cli.OnStart = [&](TAbsGateClient*, TPxValue*) {
    onMain = onMain && loop.onMainThread();
    a.log.Add("start");
  };
  a.cli.setActive(true);
  b.cli.setActive(true);
  ASSERT_TRUE(Started(loop, a));
  ASSERT_TRUE(Started(loop, b));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(a.log.Count("login"), 1);

  constexpr int kCount = 30;
  for (int i = 1; i <= kCount; ++i) {
    a.Send(kB, i);
    b.Send(kA, 100 + i);
    if (i % 7 == 0) std::this_thread::sleep_for(2ms);  // some in one batch, some apart
  }
  ASSERT_TRUE(WaitFor(loop, [&] {
    return b.log.Count("msg") == kCount && a.log.Count("msg") == kCount;
  })) << b.log.Count("msg") << " " << a.log.Count("msg");
  std::vector<std::string> wantB, wantA;
  for (int i = 1; i <= kCount; ++i) {
    wantB.push_back("msg " + toUtf8(kA) + " msg " + std::to_string(i));
    wantA.push_back("msg " + toUtf8(kB) + " msg " + std::to_string(100 + i));
  }
  EXPECT_EQ(b.log.With("msg"), wantB);
  EXPECT_EQ(a.log.With("msg"), wantA);
  EXPECT_EQ(a.log.Count("error"), 0);
  EXPECT_EQ(b.log.Count("error"), 0);
}

// A module registered first that rejects message 2.
class RejectingModule : public TPxPModule {
 public:
  ~RejectingModule() override { setClient(nullptr); }
  void DoDataFromUser(TPxHttpConnection*, const PxText&, TPxFunctionInfo& msg) override {
    if (msg.asInteger(u"n") == 2) throw EPxInfo("rejected");
  }
};

TEST_P(GateClient, AMessageAModuleRejectsLosesNothingElse) {
  TestGateway gw;
  TPxEventLoop loop;
  RejectingModule rejecting;  // outlives the clients
  GatePeer a(gw.Port(), kA, true, true), b(gw.Port(), kB, true, true);
  b.module.setClient(nullptr);
  rejecting.setClient(&b.cli);
  b.module.setClient(&b.cli);
  a.cli.setActive(true);
  b.cli.setActive(true);
  ASSERT_TRUE(Started(loop, a));
  ASSERT_TRUE(Started(loop, b));
  a.cli.LockSender(nullptr);
  for (int n : {1, 2, 3}) a.Send(kB, n);
  a.cli.UnLockSender(nullptr);
  ASSERT_TRUE(WaitFor(loop, [&] { return b.log.Count("msg") == 3; })) << b.log.Count("msg");
  EXPECT_EQ(b.log.With("msg"), Expected(kA, {1, 2, 3}));
}

TEST_P(GateClient, LogoutEndsTheLoginEvenBeforeAnythingWasSent) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer a(gw.Port(), kA, false, true, &loop);
  a.cli.setActive(true);
  ASSERT_TRUE(Started(loop, a));
  ASSERT_TRUE(WaitFor(loop, [&] { return gw.Gw().Relay().Stats().held > 0; }));
  // Nothing went out on the put connection yet: its logout must still end the login, which
  // also answers the held Get, so the client is idle when setActive returns.
  a.cli.setActive(false);
  EXPECT_EQ(gw.Gw().Relay().Stats().peers, 0u);
  EXPECT_TRUE(a.cli.GetClient().Connection().Idle());
}

TEST_P(GateClient, ConsecutiveMessagesForOneUserShareARow) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer a(gw.Port(), kA, true, true), b(gw.Port(), kB, true, true), c(gw.Port(), kC, true, true);
  for (GatePeer* p : {&a, &b, &c}) p->cli.setActive(true);
  for (GatePeer* p : {&a, &b, &c}) ASSERT_TRUE(Started(loop, *p));
  // Let the start-up pings settle, then queue A, A, B, A in one batch.
  ASSERT_TRUE(WaitFor(loop, [&] { return a.cli.PutClient().Connection().Idle(); }));
  const auto rowsBefore = gw.Gw().Relay().Stats().rows;
  a.cli.LockSender(nullptr);
  a.Send(kB, 1);
  a.Send(kB, 2);
  a.Send(kC, 3);
  a.Send(kB, 4);
  a.cli.UnLockSender(nullptr);
  ASSERT_TRUE(WaitFor(loop, [&] { return b.log.Count("msg") == 3 && c.log.Count("msg") == 1; }));
  EXPECT_EQ(b.log.With("msg"), Expected(kA, {1, 2, 4}));
  EXPECT_EQ(c.log.With("msg"), Expected(kA, {3}));
  EXPECT_EQ(gw.Gw().Relay().Stats().rows - rowsBefore, 3u);
}

TEST_P(GateClient, GroupJoinAndLeaveReachOwnerAndMember) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer host(gw.Port(), kB, true, true), viewer(gw.Port(), kA, false, true);
  host.cli.setActive(true);
  viewer.cli.setActive(true);
  ASSERT_TRUE(Started(loop, host));
  ASSERT_TRUE(Started(loop, viewer));

  host.cli.AddUserToMyGroup(nullptr, kA, u"desk");
  ASSERT_TRUE(WaitFor(loop, [&] {
    return host.log.Count("joined-mine") == 1 && viewer.log.Count("added-to") == 1;
  }));
  EXPECT_EQ(host.log.With("joined-mine")[0], "joined-mine desk " + toUtf8(kA));
  EXPECT_EQ(viewer.log.With("added-to")[0], "added-to desk " + toUtf8(kB));
  // Each side holds the other's login information, in the client and in its modules.
  EXPECT_EQ(viewer.cli.GetRemoteUserInfo(kB)->asText(u"DisplayName"), u"box of " + kB);
  EXPECT_EQ(host.cli.GetRemoteUserInfo(kA)->asText(u"DisplayName"), u"box of " + kA);
  EXPECT_EQ(viewer.module.GetRemoteUserInfo(kB)->asText(u"DisplayName"), u"box of " + kB);
  EXPECT_EQ(viewer.module.RemoteUserCount(kB), 1);

  auto m = std::make_unique<TPxFunctionInfo>(u"desk");
  m->setAsInteger(u"n", 7);
  host.cli.SendToMyGroup(nullptr, u"desk", std::move(m));
  ASSERT_TRUE(WaitFor(loop, [&] { return viewer.log.Count("msg") == 1; }));
  EXPECT_EQ(viewer.log.With("msg")[0], "msg " + toUtf8(kB) + " desk 7");

  viewer.cli.LeaveUserGroup(nullptr, kB, u"desk");
  ASSERT_TRUE(WaitFor(loop, [&] {
    return host.log.Count("left-mine") == 1 && viewer.log.Count("removed-from") == 1;
  }));
  EXPECT_EQ(host.log.With("left-mine")[0], "left-mine desk " + toUtf8(kA));
  EXPECT_EQ(viewer.log.With("removed-from")[0], "removed-from desk " + toUtf8(kB));
  EXPECT_EQ(viewer.cli.RemoteUserCount(kB), 0);
  EXPECT_TRUE(viewer.cli.GetRemoteUserInfo(kB)->FieldCount() == 0);

  // Disbanding a group tells the members; a row for a group that is gone is refused.
  host.cli.AddUserToMyGroup(nullptr, kA, u"chat");
  ASSERT_TRUE(WaitFor(loop, [&] { return viewer.log.Count("added-to chat") == 1; }));
  host.cli.DisbandMyGroup(nullptr, u"chat");
  ASSERT_TRUE(WaitFor(loop, [&] { return viewer.log.Count("removed-from chat") == 1; }));
  host.cli.SendToMyGroup(nullptr, u"chat", std::make_unique<TPxFunctionInfo>(u"chat"));
  ASSERT_TRUE(WaitFor(loop, [&] { return host.log.Count("refused") == 1; }));
  EXPECT_NE(host.log.With("refused")[0].find("not a group of the sender"), std::string::npos);
}

TEST_P(GateClient, ReferenceCountsAndTheEndOfALogin) {
  TestGateway gw;
  TPxEventLoop loop;
  auto host = std::make_unique<GatePeer>(gw.Port(), kB, true, true);
  GatePeer viewer(gw.Port(), kA, false, true);
  host->cli.setActive(true);
  viewer.cli.setActive(true);
  ASSERT_TRUE(Started(loop, *host));
  ASSERT_TRUE(Started(loop, viewer));
  viewer.Send(kB, 1);  // now they know each other
  ASSERT_TRUE(WaitFor(loop, [&] { return host->log.Count("msg") == 1; }));

  host->cli.AddUserToMyGroup(nullptr, kA, u"idesk");
  host->cli.AddUserToMyGroup(nullptr, kA, u"desk");
  ASSERT_TRUE(WaitFor(loop, [&] { return viewer.log.Count("added-to") == 2; }))
      << ::testing::PrintToString(viewer.log.Lines()) << ::testing::PrintToString(host->log.Lines());
  EXPECT_EQ(viewer.cli.RemoteUserCount(kB), 2);
  host->cli.RemoveUserFromMyGroup(nullptr, kA, u"idesk");
  // The count falls after the event, so that its handler can still read the information.
  ASSERT_TRUE(WaitFor(loop, [&] { return viewer.log.Count("removed-from") == 1; }));
  ASSERT_TRUE(WaitFor(loop, [&] { return viewer.cli.RemoteUserCount(kB) == 1; }));
  EXPECT_EQ(viewer.cli.GetRemoteUserInfo(kB)->asText(u"DisplayName"), u"box of " + kB);

  // A second login of the host's name replaces the first: the viewer leaves the
  // group and hears the old login go and the new one come.
  GatePeer host2(gw.Port(), kB, true, true);
  host2.cli.setActive(true);
  ASSERT_TRUE(Started(loop, host2));
  ASSERT_TRUE(WaitFor(loop, [&] {
    return viewer.log.Count("removed-from desk") == 1 && viewer.log.Count("out ") == 1 &&
           viewer.log.Count("in ") == 1;
  })) << ::testing::PrintToString(viewer.log.Lines());
  // Up by "in" after the count fell to nothing.
  ASSERT_TRUE(WaitFor(loop, [&] { return viewer.cli.RemoteUserCount(kB) == 1; }));
  EXPECT_EQ(viewer.cli.GetRemoteUserInfo(kB)->asText(u"DisplayName"), u"box of " + kB);
  // The replaced client learns it on its next call: "LOGGED OUT" is an error, not fatal.
  // Its Get (answered when the login ended) comes back "LOGGED OUT", which stops it.
  host->cli.SendPing(nullptr);
  ASSERT_TRUE(WaitFor(loop, [&] { return host->log.Count("error LOGGED OUT") >= 1 && !host->cli.Active(); }));
  EXPECT_EQ(host->log.Count("fatal"), 0);
  host.reset();

  // A logout ends the login: its notices reach the viewer.
  host2.cli.AddUserToMyGroup(nullptr, kA, u"file");
  ASSERT_TRUE(WaitFor(loop, [&] { return viewer.log.Count("added-to file") == 1; }));
  host2.cli.setActive(false);
  EXPECT_EQ(host2.log.Count("logout"), 1);
  ASSERT_TRUE(WaitFor(loop, [&] {
    return viewer.log.Count("removed-from file") == 1 && viewer.log.Count("out ") == 2;
  }));
  EXPECT_TRUE(WaitFor(loop, [&] { return viewer.cli.RemoteUserCount(kB) == 0; }));
}

TEST_P(GateClient, RefusedLoginIsFatal) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer a(gw.Port(), kA, false, true);
  a.cli.setLoginPassword(u"not-the-password");
  a.cli.setActive(true);
  ASSERT_TRUE(WaitFor(loop, [&] { return a.log.Count("fatal") == 1; }));
  EXPECT_EQ(a.log.With("fatal")[0], "fatal Access denied: invalid user name or password.");
  EXPECT_EQ(a.log.Count("error"), 0);
  EXPECT_FALSE(a.cli.Active());
}

TEST_P(GateClient, ParametersSurviveAGatewayRestart) {
  TestGateway gw;
  TPxEventLoop loop;
  {
    GatePeer host(gw.Port(), kB, true, true);
    host.cli.setGwStoreParams(true);
    host.cli.setActive(true);
    ASSERT_TRUE(Started(loop, host));
    EXPECT_EQ(host.log.Count("params"), 1);
    auto v = std::make_unique<TPxValue>();
    v->setAsBoolean(true);
    host.cli.ParamSet(nullptr, u"NoChat", std::move(v));
    host.cli.setGUsers({u"alice", u" bob ", u""});
    host.cli.setGUsers({u"alice", u"carol"});
    host.cli.setGSuperUsers({u"root"});
    host.cli.setGRestrictAccess(true);
    ASSERT_TRUE(host.cli.PutClient().WaitForCompletion(10s));
    EXPECT_EQ(host.log.Count("error"), 0) << ::testing::PrintToString(host.log.Lines());
  }
  gw.Restart();
  GatePeer again(gw.Port(), kB, true, true);
  again.cli.setGwStoreParams(true);
  again.cli.setActive(true);
  ASSERT_TRUE(Started(loop, again));
  ASSERT_EQ(again.log.Count("params"), 1);
  auto params = TPxRecord::FromCode(again.log.With("params")[0].substr(7));
  EXPECT_TRUE(params->asBoolean(u"NoChat"));
  EXPECT_TRUE(params->asBoolean(u"RestrictAccess"));
  EXPECT_EQ(again.cli.GUsers(), (TPxUserList{u"alice", u"carol"}));
  EXPECT_EQ(again.cli.GSuperUsers(), (TPxUserList{u"root"}));
  EXPECT_TRUE(again.cli.GRestrictAccess());
  EXPECT_TRUE(again.cli.IsUser(u"ALICE"));
  EXPECT_FALSE(again.cli.IsUser(u"bob"));
  EXPECT_TRUE(again.cli.IsSuperUser(u"root"));
}

TEST_P(GateClient, WithStoredParametersAndNoStartCallItGoesStraightToTheGetLoop) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer quiet(gw.Port(), kC, false, false), a(gw.Port(), kA, false, true);
  quiet.cli.setGwStoreParams(true);
  quiet.cli.setActive(true);
  a.cli.setActive(true);
  ASSERT_TRUE(Started(loop, a));
  ASSERT_TRUE(WaitFor(loop, [&] { return quiet.log.Count("params") == 1 && quiet.cli.Active(); }));
  a.Send(kC, 5);
  ASSERT_TRUE(WaitFor(loop, [&] { return quiet.log.Count("msg") == 1; }));
  EXPECT_EQ(quiet.log.Count("start"), 0);  // neither "Host" nor "Control" was called
  for (const auto& t : gw.Traces())
    for (const auto& f : t.functions) EXPECT_TRUE(f != u"Host") << "unexpected Host call";
}

TEST_P(GateClient, KilledGatewayGivesErrorsAndARestartedClientCarriesOn) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer a(gw.Port(), kA, false, true), b(gw.Port(), kB, true, true);
  a.cli.setActive(true);
  b.cli.setActive(true);
  ASSERT_TRUE(Started(loop, a));
  ASSERT_TRUE(Started(loop, b));

  gw.Stop();
  // Either connection may give up first; the login ends when the get connection does.
  ASSERT_TRUE(WaitFor(loop, [&] {
    return a.log.Count("error") >= 1 && b.log.Count("error") >= 1 && !a.cli.Active() && !b.cli.Active();
  }));
  // Behind a balancer the connection is usually taken, and the balancer answers that no node is
  // up (or that the node went away mid-request); under load the connection itself was seen to
  // fail as well. None of them is fatal.
  const std::string error = a.log.With("error")[0];
  if (GetParam() == Topology::Cluster) {
    EXPECT_TRUE(error == "error Invalid response from the Gateway (code 503)." ||
                error == "error Invalid response from the Gateway (code 502)." ||
                error == "error Unable to connect to the Gateway.")
        << error;
  } else {
    EXPECT_EQ(error, "error Unable to connect to the Gateway.");
  }
  EXPECT_EQ(a.log.Count("fatal") + b.log.Count("fatal"), 0);

  gw.Restart();
  a.log.Clear();
  b.log.Clear();
  a.cli.setActive(true);
  b.cli.setActive(true);
  ASSERT_TRUE(Started(loop, a));
  ASSERT_TRUE(Started(loop, b));
  a.Send(kB, 1);
  b.Send(kA, 2);
  ASSERT_TRUE(WaitFor(loop, [&] { return a.log.Count("msg") == 1 && b.log.Count("msg") == 1; }));
  EXPECT_EQ(b.log.With("msg"), Expected(kA, {1}));
  EXPECT_EQ(a.log.With("msg"), Expected(kB, {2}));
}

// The gateway restarted within the clients' retries: each logs in again on a new session
// ("ReLogin"), announces itself again and tells its modules, with still one long poll.
// A cluster restarts its nodes one after another and keeps its sessions in Redis: the clients
// carry on through the nodes still up, messages flowing once each.
TEST_P(GateClient, ReLoginAfterAGatewayRestartStartsAgainAndResumesTheModules) {
  const bool cluster = GetParam() == Topology::Cluster;
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer a(gw.Port(), kA, true, true), b(gw.Port(), kB, false, true);
  for (GatePeer* p : {&a, &b}) {
    p->cli.setRetryFirstLogin(50);
    p->cli.setRetryOtherCalls(50);
    p->cli.OnResume = [p](TAbsGateClient*) { p->log.Add("resume"); };
    p->cli.setActive(true);
  }
  ASSERT_TRUE(Started(loop, a));
  ASSERT_TRUE(Started(loop, b));

  gw.ClearTraces();
  gw.Restart();
  if (!cluster) {
    ASSERT_TRUE(WaitFor(loop, [&] { return a.log.Count("resume") == 1 && b.log.Count("resume") == 1; }));
    std::map<std::u16string, int> calls;
    for (const auto& t : gw.Traces())
      for (const auto& f : t.functions)
        ++calls[f];
    EXPECT_GE(calls[u"ReLogin"], 2);  // both get connections (a put connection when it next sends)
    EXPECT_EQ(calls[u"Login"], 0);
    EXPECT_EQ(calls[u"Host"], 1);
    EXPECT_EQ(calls[u"Control"], 2);
  }
  for (GatePeer* p : {&a, &b}) {
    EXPECT_EQ(p->log.Count("login"), 1);
    EXPECT_EQ(p->log.Count("start"), 1);
    EXPECT_EQ(p->log.Count("error"), 0) << p->log.With("error")[0];
    EXPECT_TRUE(p->cli.Active());
  }
  // Messages flow both ways, once each: one Get per client, not two.
  for (int i = 1; i <= 5; ++i) {
    a.Send(kB, i);
    b.Send(kA, 10 + i);
  }
  ASSERT_TRUE(WaitFor(loop, [&] { return a.log.Count("msg") == 5 && b.log.Count("msg") == 5; }));
  EXPECT_EQ(b.log.With("msg"), Expected(kA, {1, 2, 3, 4, 5}));
  EXPECT_EQ(a.log.With("msg"), Expected(kB, {11, 12, 13, 14, 15}));
  // Two Get loops would answer each other at once, over and over; one stays held.
  gw.ClearTraces();
  WaitFor(loop, [] { return false; }, 1s);
  int gets = 0;
  for (const auto& t : gw.Traces())
    for (const auto& f : t.functions) gets += f == u"Get";
  EXPECT_LE(gets, 4);
}

// A receiver with nothing to say answers its Gets with Gets only: an empty Put per update
// would double its traffic. What it has to say still goes at once.
TEST_P(GateClient, AReceiverSendsNoEmptyPutPerUpdate) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer a(gw.Port(), kA, true, true), b(gw.Port(), kB, true, true);
  std::atomic<int> puts{0};
  b.cli.PutClient().OnPrepareCall = [&](TPxHttpConnection*, TPxValue* data, TPxValue*) {
    auto* f = data ? dynamic_cast<TPxFunctionInfo*>(data->asObject()) : nullptr;
    if (f && f->FunctionName() == u"Put") ++puts;
  };
  a.cli.setActive(true);
  b.cli.setActive(true);
  ASSERT_TRUE(Started(loop, a));
  ASSERT_TRUE(Started(loop, b));
  const int before = puts;
  constexpr int kCount = 20;
  for (int i = 1; i <= kCount; ++i) {
    a.Send(kB, i);
    ASSERT_TRUE(WaitFor(loop, [&] { return b.log.Count("msg") == i; }));
  }
  EXPECT_LE(puts - before, 2);  // one may keep the put connection's session in use
  const int quiet = puts;
  b.Send(kA, 7);
  ASSERT_TRUE(WaitFor(loop, [&] { return a.log.Count("msg") == 1; }));
  EXPECT_EQ(a.log.With("msg"), Expected(kB, {7}));
  EXPECT_GT(puts, quiet);
}

TEST_P(GateClient, MessageCounterWrapsFrom99To1AcrossGetAndPut) {
  TestGateway gw;
  TPxEventLoop loop;
  std::mutex mu;
  std::map<TPxHttpConnection*, std::vector<int>> seen;  // per connection, in write order
  GatePeer a(gw.Port(), kA, false, true), b(gw.Port(), kB, true, true);
  auto record = [&](TPxHttpConnection* conn, TPxValue* data, TPxValue*) {
    auto* f = data ? dynamic_cast<TPxFunctionInfo*>(data->asObject()) : nullptr;
    if (!f || (f->FunctionName() != u"Get" && f->FunctionName() != u"Put")) return;
    std::lock_guard lock(mu);
    seen[conn].push_back(f->asInteger(u"x"));
  };
  a.cli.GetClient().OnPrepareCall = record;
  a.cli.PutClient().OnPrepareCall = record;
  a.cli.setActive(true);
  b.cli.setActive(true);
  ASSERT_TRUE(Started(loop, a));
  ASSERT_TRUE(Started(loop, b));
  for (int i = 1; i <= 60; ++i) {
    a.Send(kB, i);
    b.Send(kA, i);  // answered Gets on A's side
    ASSERT_TRUE(WaitFor(loop, [&] { return b.log.Count("msg") == i && a.log.Count("msg") == i; }));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  std::set<int> distinct;
  std::size_t total = 0, wraps = 0;
  for (auto& [conn, xs] : seen) {
    total += xs.size();
    for (std::size_t i = 0; i < xs.size(); ++i) {
      ASSERT_GE(xs[i], 1);
      ASSERT_LE(xs[i], 99);
      distinct.insert(xs[i]);
      if (i == 0) continue;
      // Each connection's calls go forward, shared with the other; back only at the wrap.
      if (xs[i] < xs[i - 1]) {
        ++wraps;
        EXPECT_GT(xs[i - 1] - xs[i], 80) << "counter went back from " << xs[i - 1] << " to " << xs[i];
      } else {
        EXPECT_NE(xs[i], xs[i - 1]);
      }
    }
  }
  EXPECT_GT(total, 120u);
  EXPECT_EQ(distinct.size(), 99u);
  EXPECT_GE(wraps, 1u);
}

}  // namespace
}  // namespace px
