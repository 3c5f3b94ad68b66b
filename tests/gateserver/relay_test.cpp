// The relay functions of the gateway, spoken directly through remote-call
// clients: long poll, rows, groups, refusals, queue bound, parameters.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "relay_client.h"
#include "test_gateway.h"
#include "rpc/zlib_codec.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using px::testing::ConfigureClient;
using px::testing::TestGateway;

using px::testing::Raw;

// Every test runs against one gateway and against a cluster.
using Relay = px::testing::GatewayTopologyTest;
INSTANTIATE_GATEWAY_TOPOLOGIES(Relay);

const std::u16string kOwner = u"HOST#0000000000000001", kMember = u"HOST#0000000000000002",
                     kOther = u"HOST#0000000000000003";

using px::testing::ItemsFrom;
using px::testing::MessagesFrom;
using px::testing::Refused;

std::string Message(TPxValue& got, const std::u16string& from, int index) {
  auto* a = dynamic_cast<TPxArray*>(got.asRecord()->GetObject(from));
  return ZlibInflate(a->asString(index), 1 << 20);
}

TEST_P(Relay, GroupsReachOnlyTheirMembersAndForeignGroupRowsAreRefused) {
  TestGateway gw([](gate::GatewayConfig& c) { c.longPollSec = 1; });
  Raw owner(gw.Port(), kOwner), member(gw.Port(), kMember), other(gw.Port(), kOther);
  for (Raw* r : {&owner, &member, &other}) ASSERT_EQ(r->Call(u"Control")->isType(), px_Boolean);

  auto put = owner.Put({{{u"s", u"desk"}, {u"user", kMember}}, {{u"fn", u"desk"}, {u"d", u"hello"}}});
  EXPECT_TRUE(Refused(*put).empty());
  EXPECT_EQ(put->asRecord()->asInteger(u"rows"), 2);
  auto got = member.Call(u"Get");
  const auto items = ItemsFrom(*got, kOwner);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].rfind("RE=4;on:B=T;fn:T=4\"desk\";user:T=21\"HOST#0000000000000001\";info:RE=", 0), 0u);
  EXPECT_EQ(Message(*got, kOwner, 1), "FC=hello;RE=0;");
  auto mine = owner.Call(u"Get");
  ASSERT_EQ(ItemsFrom(*mine, kOwner).size(), 1u);
  EXPECT_EQ(ItemsFrom(*mine, kOwner)[0].rfind("RE=4;on:B=T;fn:T=4\"desk\";user:T=21\"HOST#0000000000000002\"", 0), 0u);

  // Another user cannot reach that group, nor leave a group it is not in.
  put = other.Put({{{u"fn", u"desk"}, {u"d", u"intruder"}}, {{u"t", u"desk"}, {u"user", kOwner}},
                   {{u"to", u"HOST#nobody"}, {u"d", u"x"}}, {{u"zz", u"?"}}});
  EXPECT_EQ(Refused(*put), (std::vector<std::string>{"row 1: not a group of the sender",
                                                     "row 2: not a member of that group",
                                                     "row 3: user not logged in", "row 4: unknown row"}));
  // Nothing reached the member: its Get is held for the long poll and answered empty.
  const auto t0 = std::chrono::steady_clock::now();
  got = member.Call(u"Get");
  EXPECT_EQ(got->asCode(), "RE=0;");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);

  // The owner's logout ends the group: the member is told.
  owner.Call(u"Logout", [](TPxFunctionInfo& f) {
    f.setAsText(u"user", kOwner);
    f.setAsText(u"pwd", testing::PasswordFor(kOwner));
  });
  got = member.Call(u"Get");
  ASSERT_EQ(ItemsFrom(*got, kOwner).size(), 1u);
  EXPECT_EQ(ItemsFrom(*got, kOwner)[0], "RE=3;off:B=T;fn:T=4\"desk\";user:T=21\"HOST#0000000000000001\";");
}

// A Get's answer lost on its way (its node died after sealing it, or the connection broke) is
// handed again to the client's retry of that Get, ahead of newer items, whether the retry comes
// with RESET or after a new handshake on the session. A Get that follows a received answer, and
// the retry of a newer Get that no node read, take only what is new.
// A plain HTTP gateway (long poll 1 s), a login `other` speaking through a Raw client, and one
// `kMember` speaking through a ManualClient, which may leave answers unread.
struct LostAnswers {
  TestGateway gw{[](gate::GatewayConfig& c) {
    testing::PlainHttp(c);
    c.longPollSec = 1;
  }};
  Raw other{gw.Port(), kOwner};
  testing::ManualClient m;

  void LogIn() {
    other.SpeakPlain();
    ASSERT_NO_FATAL_FAILURE(m.Handshake(gw.Port(), gw.Port()));
    TPxFunctionInfo login(u"Login");
    login.setAsText(u"user", kMember);
    login.setAsText(u"pwd", testing::PasswordFor(kMember));
    login.setAsString(u"id", "0123456789ABCDEF0123456789ABCDEF");
    ASSERT_EQ(m.Send(gw.Port(), login), 200);
    ASSERT_TRUE(m.Answer());
    TPxFunctionInfo control(u"Control");  // known to the relay from now on
    control.setAsBoolean(u"on", true);
    ASSERT_EQ(m.Send(gw.Port(), control), 200);
    ASSERT_TRUE(m.Answer());
  }
};

TEST_P(Relay, ALostGetAnswerGoesToTheRetryOfThatGetOnly) {
  LostAnswers t;
  ASSERT_NO_FATAL_FAILURE(t.LogIn());
  TestGateway& gw = t.gw;
  Raw& sender = t.other;
  testing::ManualClient& m = t.m;

  using V = std::vector<std::string>;
  auto put = [&](const char16_t* text) {
    auto r = sender.Put({{{u"to", kMember}, {u"d", text}}});
    ASSERT_TRUE(r && Refused(*r).empty());
  };
  auto get = [&](int x, bool reset = false) {
    TPxFunctionInfo f(u"Get");
    f.setAsInteger(u"x", x);  // the client's message counter: a retry repeats it
    EXPECT_EQ(m.Send(gw.Port(), f, reset), 200);
  };
  auto answered = [&] {
    auto v = m.Answer();
    return v ? MessagesFrom(*v, kOwner) : V{"(unreadable)"};
  };

  put(u"m1");
  get(1);  // its answer is lost
  put(u"m2");
  get(1, true);
  EXPECT_EQ(answered(), (V{"FC=m1;RE=0;", "FC=m2;RE=0;"}));
  put(u"m3");
  get(2);
  EXPECT_EQ(answered(), V{"FC=m3;RE=0;"});
  put(u"m4");
  get(3, true);
  EXPECT_EQ(answered(), V{"FC=m4;RE=0;"});

  put(u"m5");
  get(4);  // lost with the client's keys
  ASSERT_NO_FATAL_FAILURE(m.Handshake(gw.Port(), gw.Port()));
  get(4);
  EXPECT_EQ(answered(), V{"FC=m5;RE=0;"});
  get(5);
  EXPECT_EQ(answered(), V{});  // held for the long poll, nothing doubled
}

// A Put whose answer was lost runs once when the client posts it again (on any node); the same
// rows in a Put that follows the answer are new messages.
TEST_P(Relay, APutPostedAgainAfterALostAnswerRunsOnce) {
  LostAnswers t;
  ASSERT_NO_FATAL_FAILURE(t.LogIn());
  ASSERT_EQ(t.other.Call(u"Control")->isType(), px_Boolean);
  TPxFunctionInfo put(u"Put");
  put.setAsInteger(u"x", 7);
  TPxDataSet* rows = put.NewDataSet(u"p");
  rows->Append();
  rows->setAsText(u"to", kOwner);
  rows->setAsString(u"d", ZlibCompress(TPxFunctionInfo(u"m").toCode(), -1));
  ASSERT_EQ(t.m.Send(t.gw.Port(), put), 200);  // its answer is lost
  ASSERT_EQ(t.m.Send(t.gw.Port(), put, true), 200);
  auto answer = t.m.Answer();
  EXPECT_EQ(answer ? answer->asCode() : "", "RE=1;rows:I=1;");
  ASSERT_EQ(t.m.Send(t.gw.Port(), put), 200);
  answer = t.m.Answer();
  EXPECT_EQ(answer ? answer->asCode() : "", "RE=1;rows:I=1;");
  auto got = t.other.Call(u"Get");
  ASSERT_TRUE(got);
  EXPECT_EQ(MessagesFrom(*got, kMember), (std::vector<std::string>{"FC=m;RE=0;", "FC=m;RE=0;"}));
}

// A client that died without logging out: once its connections have been gone for the
// deadline its login ends, and whoever watched it hears of the logout before its groups
// end. A client still connected but not polling (busy elsewhere) keeps its login.
TEST_P(Relay, ALoginWhoseClientIsGoneEndsAfterTheDeadline) {
  SKIP_ON_CLUSTER("behind HAProxy a client dying during a held Get ends only after the long poll");
  TestGateway gw([](gate::GatewayConfig& c) {
    c.longPollSec = 1;
    c.loginDeadlineSec = 1;
  });
  auto owner = std::make_unique<Raw>(gw.Port(), kOwner);
  Raw member(gw.Port(), kMember), quiet(gw.Port(), kOther);
  ASSERT_EQ(owner->Call(u"Host")->isType(), px_Boolean);
  ASSERT_EQ(quiet.Call(u"Host")->isType(), px_Boolean);
  ASSERT_EQ(member.Call(u"Control")->isType(), px_Boolean);
  EXPECT_TRUE(Refused(*member.Put({{{u"to", kOwner}, {u"d", u"hello"}}, {{u"to", kOther}, {u"d", u"hi"}}})).empty());
  EXPECT_TRUE(Refused(*owner->Put({{{u"s", u"desk"}, {u"user", kMember}}})).empty());
  member.Call(u"Get");

  const auto gone = std::chrono::steady_clock::now();
  owner.reset();  // its connection closes, as when the process is killed
  std::vector<std::string> items;
  while (items.size() < 2 && std::chrono::steady_clock::now() - gone < 15s) {
    auto got = member.Call(u"Get");
    for (auto& item : ItemsFrom(*got, kOwner)) items.push_back(item);
  }
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "B=;");  // logged out
  EXPECT_EQ(items[1], "RE=3;off:B=T;fn:T=4\"desk\";user:T=21\"HOST#0000000000000001\";");
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 1s);

  // The quiet one has sent nothing for longer than the deadline, yet it is still there.
  EXPECT_TRUE(Refused(*member.Put({{{u"to", kOther}, {u"d", u"still there?"}}})).empty());
}

// Flow control: the Put of a sender whose addressee has not taken its last messages is
// answered when the addressee's Get takes them, or at the bound; meanwhile small messages
// of others, and input going the other way, are answered at once. Nothing is lost.
TEST_P(Relay, APutWaitsUntilItsAddresseeTakesTheSendersMessagesOrTheBound) {
  TestGateway gw([](gate::GatewayConfig& c) {
    c.flowHoldBytes = 1000;
    c.flowHoldMs = 3000;
  });
  Raw host(gw.Port(), kOwner), viewer(gw.Port(), kMember), other(gw.Port(), kOther);
  for (Raw* r : {&host, &viewer, &other})
    ASSERT_EQ(r->Call(u"Control")->isType(), px_Boolean);
  std::u16string picture(20000, u'a');  // about 12 KB packed
  unsigned seed = 1;
  for (auto& c : picture)
    c = static_cast<char16_t>(u'a' + (seed = seed * 1103515245 + 12345) % 26);
  using Clock = std::chrono::steady_clock;
  auto putPicture = [&] {
    return std::async(std::launch::async, [&] { return host.Put({{{u"to", kMember}, {u"d", picture}}}); });
  };
  auto answeredAt = [](std::future<std::unique_ptr<TPxValue>>& f, std::chrono::milliseconds within) {
    const bool ready = f.wait_for(within) == std::future_status::ready;
    if (ready) {
      EXPECT_TRUE(Refused(*f.get()).empty());
    }
    return ready ? std::optional(Clock::now()) : std::nullopt;
  };

  // A viewer that waits takes the picture at once: nothing holds the host.
  auto polling = std::async(std::launch::async, [&] { return viewer.Call(u"Get"); });
  std::this_thread::sleep_for(300ms);
  auto first = putPicture();
  EXPECT_TRUE(answeredAt(first, 1s).has_value());
  EXPECT_EQ(MessagesFrom(*polling.get(), kOwner).size(), 1u);

  // Busy elsewhere, it leaves the next one queued: the host waits, the others do not.
  auto second = putPicture();
  EXPECT_FALSE(answeredAt(second, 500ms).has_value());
  auto t0 = Clock::now();
  EXPECT_TRUE(Refused(*other.Put({{{u"to", kMember}, {u"d", u"chat"}}})).empty());
  EXPECT_TRUE(Refused(*viewer.Put({{{u"to", kOwner}, {u"d", u"key"}}})).empty());
  EXPECT_LT(Clock::now() - t0, 1s) << "others' small messages and the viewer's input pass";
  t0 = Clock::now();
  auto got = viewer.Call(u"Get");
  const auto taken = answeredAt(second, 2s);
  ASSERT_TRUE(taken.has_value()) << "taking the queue answers the waiting Put";
  EXPECT_LT(*taken - t0, 1500ms);
  EXPECT_EQ(MessagesFrom(*got, kOwner).size(), 1u);
  EXPECT_EQ(MessagesFrom(*got, kOther).size(), 1u);

  // The viewer stops taking: the Put waits out the bound, and its picture is still queued.
  t0 = Clock::now();
  auto third = putPicture();
  EXPECT_FALSE(answeredAt(third, 2s).has_value());
  ASSERT_TRUE(answeredAt(third, 5s).has_value()) << "the bound answers it";
  EXPECT_GE(Clock::now() - t0, 2500ms);
  got = viewer.Call(u"Get");
  const auto pictures = MessagesFrom(*got, kOwner);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0], "FC=" + toUtf8(picture) + ";RE=0;");
  EXPECT_EQ(MessagesFrom(*host.Call(u"Get"), kMember), std::vector<std::string>{"FC=key;RE=0;"});

  // The viewer's logout answers a waiting Put at once.
  t0 = Clock::now();
  auto fourth = putPicture();
  EXPECT_FALSE(answeredAt(fourth, 500ms).has_value());
  viewer.Call(u"Logout", [](TPxFunctionInfo& f) {
    f.setAsText(u"user", kMember);
    f.setAsText(u"pwd", testing::PasswordFor(kMember));
  });
  const auto released = answeredAt(fourth, 2s);
  ASSERT_TRUE(released.has_value());
  EXPECT_LT(*released - t0, 2500ms) << "not the bound";
  EXPECT_GE(gw.Gw().Relay().Stats().putsHeld, 3u);
}

TEST_P(Relay, FullQueueRefusesFurtherMessagesAndTellsTheSender) {
  TestGateway gw([](gate::GatewayConfig& c) { c.maxQueueItems = 3; });
  Raw reader(gw.Port(), kMember), sender(gw.Port(), kOther);
  ASSERT_EQ(reader.Call(u"Control")->isType(), px_Boolean);
  ASSERT_EQ(sender.Call(u"Control")->isType(), px_Boolean);
  std::vector<std::vector<std::pair<std::u16string, std::u16string>>> rows;
  for (const char16_t* m : {u"m1", u"m2", u"m3", u"m4", u"m5"}) rows.push_back({{u"to", kMember}, {u"d", m}});
  auto put = sender.Put(rows);  // the reader never asked: its queue fills up
  EXPECT_EQ(Refused(*put), (std::vector<std::string>{"row 4: queue of the addressee is full",
                                                     "row 5: queue of the addressee is full"}));
  auto got = reader.Call(u"Get");
  ASSERT_EQ(ItemsFrom(*got, kOther).size(), 3u);
  EXPECT_EQ(Message(*got, kOther, 2), "FC=m3;RE=0;");
  // Once read, there is room again.
  put = sender.Put({{{u"to", kMember}, {u"d", u"m6"}}});
  EXPECT_TRUE(Refused(*put).empty());
  got = reader.Call(u"Get");
  EXPECT_EQ(Message(*got, kOther, 0), "FC=m6;RE=0;");
}

TEST_P(Relay, ParametersAreKeptPerLogin) {
  TestGateway gw;
  {
    Raw a(gw.Port(), kOwner);
    EXPECT_EQ(a.Call(u"User.Get")->asCode(), "RE=0;");
    a.Call(u"User.Set", [](TPxFunctionInfo& f) { f.setAsBoolean(u"NoChat", true); });
    a.Call(u"User.Add", [](TPxFunctionInfo& f) { f.NewRecord(u"AllowUsers")->setAsBoolean(u"bob", true); });
    a.Call(u"User.Add", [](TPxFunctionInfo& f) { f.NewRecord(u"AllowUsers")->setAsBoolean(u"eve", true); });
    a.Call(u"User.Del", [](TPxFunctionInfo& f) { f.NewRecord(u"AllowUsers")->setAsBoolean(u"bob", false); });
    auto bad = a.Call(u"User.Add", [](TPxFunctionInfo& f) { f.setAsInteger(u"AllowUsers", 1); });
    EXPECT_EQ(bad->isType(), px_Exception);
  }
  gw.Restart();
  Raw a(gw.Port(), kOwner), b(gw.Port(), kMember);
  EXPECT_EQ(a.Call(u"User.Get")->asCode(), "RE=2;NoChat:B=T;AllowUsers:RE=1;eve:B=T;");
  EXPECT_EQ(b.Call(u"User.Get")->asCode(), "RE=0;");
}

}  // namespace
}  // namespace px
