// What peers may make a client inflate and decode, with a real gateway between the clients.
#include <gtest/gtest.h>

#include <thread>

#include "gate_peer.h"

namespace px {
namespace {

using namespace px::testing;

const std::u16string kHost = HostName("B0000000000000B2");
const std::u16string kViewer = HostName("A0000000000000A1");
const std::u16string kStranger = HostName("C0000000000000C3");

// A message of `values` nulls plus its n.
std::unique_ptr<TPxFunctionInfo> Wide(int n, int values) {
  auto m = std::make_unique<TPxFunctionInfo>(u"msg");
  m->setAsInteger(u"n", n);
  auto list = std::make_unique<TPxArray>();
  for (int i = 0; i < values; ++i)
    list->Add(nullptr);
  m->SetObject(u"list", std::move(list));
  return m;
}

TEST(PeerBudget, StrangersGetLittleAndPeersMoreAndWhoOverspendsIsDroppedForAWhileLoggedOnce) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer host(gw.Port(), kHost, true, true), viewer(gw.Port(), kViewer, false, true),
      stranger(gw.Port(), kStranger, false, true);
  EventLog lines;
  host.cli.OnLog = [&](const std::string& line) { lines.Add(line); };
  TPxPeerBudgetSettings s;
  s.peer = {1u << 20, {1000, 16}};
  s.stranger = {4u << 10, {64, 6}};
  s.strangerBytesPerSecond = 64u << 10;
  s.penalty = std::chrono::milliseconds(1500);
  host.cli.PeerBudgets().setSettings(s);
  for (GatePeer* p : {&host, &viewer, &stranger})
    p->cli.setActive(true);
  for (GatePeer* p : {&host, &viewer, &stranger})
    ASSERT_TRUE(Started(loop, *p));
  host.cli.AddUserToMyGroup(nullptr, kViewer, u"desk");
  ASSERT_TRUE(WaitFor(loop, [&] { return host.log.Count("joined-mine") == 1; }));

  // A first request fits a stranger's budget; a wide one does not, and what follows it within
  // the penalty is dropped too, unread, without another log line.
  stranger.Send(kHost, 1);
  ASSERT_TRUE(WaitFor(loop, [&] { return host.log.Count("msg " + toUtf8(kStranger)) == 1; }));
  stranger.cli.SendToUser(nullptr, kHost, Wide(2, 100));
  ASSERT_TRUE(WaitFor(loop, [&] { return lines.Count("GET: " + toUtf8(kStranger) + ": over its budget") == 1; }))
      << ::testing::PrintToString(lines.Lines());
  stranger.Send(kHost, 3);
  stranger.cli.SendToUser(nullptr, kHost, Wide(4, 100));
  // The viewer, a peer, sends the same wide message: it arrives, and so does all it sends
  // meanwhile.
  viewer.cli.SendToUser(nullptr, kHost, Wide(10, 100));
  viewer.Send(kHost, 11);
  ASSERT_TRUE(WaitFor(loop, [&] { return host.log.Count("msg " + toUtf8(kViewer)) == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.log.Count("msg " + toUtf8(kStranger)), 1);

  // Past its own limit a peer is dropped as well; when the penalty ends both are heard again.
  viewer.cli.SendToUser(nullptr, kHost, Wide(12, 5000));
  ASSERT_TRUE(WaitFor(loop, [&] { return lines.Count("GET: " + toUtf8(kViewer) + ": over its budget") == 1; }));
  viewer.Send(kHost, 13);
  std::this_thread::sleep_for(1600ms);
  viewer.Send(kHost, 14);
  stranger.Send(kHost, 5);
  ASSERT_TRUE(WaitFor(loop, [&] {
    return host.log.Count("msg " + toUtf8(kViewer) + " msg 14") == 1 &&
           host.log.Count("msg " + toUtf8(kStranger) + " msg 5") == 1;
  })) << ::testing::PrintToString(host.log.Lines());
  EXPECT_EQ(host.log.Count("msg " + toUtf8(kViewer) + " msg 13"), 0);
  EXPECT_EQ(lines.Count("GET: "), 2) << ::testing::PrintToString(lines.Lines());

  // A burst of small messages from a stranger goes past its allowance per second (a low
  // one, so that the burst exceeds it however the machine spreads the batches).
  s.strangerBytesPerSecond = 2u << 10;
  host.cli.PeerBudgets().setSettings(s);
  for (int i = 0; i < 400; ++i) {
    stranger.Send(kHost, 100 + i);
    if (i % 4 == 0)
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WaitFor(loop, [&] { return lines.Count("GET: " + toUtf8(kStranger) + ": over its budget") == 2; }))
      << ::testing::PrintToString(lines.Lines());
  EXPECT_LT(host.log.Count("msg " + toUtf8(kStranger)), 402);
}

TEST(PeerBudget, RelationsCountUpAndDownAndPenaltiesEnd) {
  TPxPeerBudgets b;
  TPxPeerBudgetSettings s;
  s.penalty = std::chrono::milliseconds(100);
  b.setSettings(s);
  const auto t0 = TPxPeerBudgets::Clock::now();
  bool punished = false;
  auto limitOf = [&](const PxText& u, TPxPeerBudgets::Clock::time_point t) {
    auto l = b.Allow(u, 10, t, punished);
    return l ? l->maxBytes : 0;
  };
  EXPECT_EQ(limitOf(u"v", t0), s.stranger.maxBytes);
  b.Related(u"V", true);  // names fold like the gateway's
  b.Related(u"v", true);
  b.Related(u"v", false);
  EXPECT_EQ(limitOf(u"v", t0), s.peer.maxBytes);
  b.Related(u"v", false);
  EXPECT_EQ(limitOf(u"v", t0), s.stranger.maxBytes);
  EXPECT_TRUE(b.Exceeded(u"v", t0));
  EXPECT_FALSE(b.Exceeded(u"v", t0 + 50ms));  // still the same penalty: no second report
  EXPECT_EQ(limitOf(u"v", t0 + 100ms), 0u);
  EXPECT_EQ(limitOf(u"v", t0 + 151ms), s.stranger.maxBytes);
  b.Related(u"v", true);
  b.ForgetRelations();
  EXPECT_FALSE(b.IsPeer(u"v"));
}

}  // namespace
}  // namespace px
