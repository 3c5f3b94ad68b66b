// TPxPChat and its links against a real gateway on loopback: a room host and
// two members, each a gateway client with the chat module, all delivering their
// events to this thread. Every peer also carries a module that keeps the code
// text of each message reaching it, so the wire form is checked byte for byte.
#include "chat/chat.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "../gateway/gate_peer.h"
#include "../gateway/link_detach.h"
#include "chat/chat_ui.h"

namespace px {
namespace {

using namespace px::testing;

const std::u16string kHost = HostName("C0000000000000C1");
const std::u16string kAnn = u"CTRL#A0000000000000A1";
const std::u16string kBob = u"CTRL#B0000000000000B2";
std::string N(const PxText& t) { return toUtf8(t); }

// Keeps the code text of every chat message reaching its client.
class WireRecorder : public TPxPModule {
 public:
  ~WireRecorder() override { setClient(nullptr); }
  void DoDataFromUser(TPxHttpConnection*, const PxText& from, TPxFunctionInfo& msg) override {
    if (msg.FunctionName() != u"chat" && msg.FunctionName() != u"msg") return;
    log.Add(N(from) + " " + msg.toCode());
  }
  EventLog log;
};

// The code text of a chat call with text fields in the given order.
std::string Code(const char16_t* fn, std::initializer_list<std::pair<const char16_t*, PxText>> fields) {
  TPxFunctionInfo f(fn);
  for (auto& [name, value] : fields) f.setAsText(name, value);
  return f.toCode();
}

// A link that writes every callback into the peer's event log.
struct Link : TPxPChatUI {
  explicit Link(EventLog& log) {
    auto add = [&log](const std::string& what) {
      return [&log, what](TPxPChatUI* ui) {
        std::string line = "ui " + what;
        if (what == "joined" || what == "left") line += " " + N(ui->Recv_User());
        if (what == "msg") line += " " + N(ui->Recv_User()) + ": " + N(ui->Recv_Message());
        log.Add(line);
      };
    };
    OnInit = add("init");
    OnOpen = add("open");
    OnClose = add("close");
    OnError = add("error");
    OnLogOut = add("logout");
    OnUserJoined = add("joined");
    OnUserLeft = add("left");
    OnMessage = add("msg");
  }
};

// One participant: a gateway client, the chat module (events into `events`),
// the wire recorder and, once the module asks for it, a link.
struct Peer {
  Peer(TestGateway& gw, TPxEventLoop& loop, const std::u16string& name, bool host)
      : peer(gw.Port(), name, true, true, &loop) {
    chat.setBeTheHost(host);
    chat.OnLog = [this](const std::string& l) { events.Add("log " + l); };
    chat.OnQueryAccess = [this](TPxPModule*, const PxText& u, bool& allow) {
      events.Add("ask " + N(u));
      allow = this->allow;
    };
    chat.OnUserJoined = [this](TPxPModule*, const PxText& u) { events.Add("user-joined " + N(u)); };
    chat.OnUserLeft = [this](TPxPModule*, const PxText& u) { events.Add("user-left " + N(u)); };
    chat.On_ChatInit = [this](TPxPChat*, const PxText& r) { events.Add("init " + N(r)); };
    chat.On_ChatOpen = [this](TPxPChat*, const PxText& r) { events.Add("open " + N(r)); };
    chat.On_ChatClose = [this](TPxPChat*, const PxText& r) { events.Add("close " + N(r)); };
    chat.On_ChatUserJoined = [this](TPxPChat*, const PxText& r, const PxText& u) {
      events.Add("chat-joined " + N(r) + " " + N(u));
    };
    chat.On_ChatUserLeft = [this](TPxPChat*, const PxText& r, const PxText& u) {
      events.Add("chat-left " + N(r) + " " + N(u));
    };
    chat.On_ChatMessage = [this](TPxPChat*, const PxText& r, const PxText& u, const PxText& m) {
      events.Add("message " + N(r) + " " + N(u) + ": " + N(m));
    };
    if (!host)
      chat.OnNewUI = [this](TPxPChat* m, const PxText& room) {
        events.Add("new-ui " + N(room));
        link = std::make_unique<Link>(events);
        link->setUserName(room);
        link->setModule(m);
      };
    chat.setClient(&peer.cli);
    wire.setClient(&peer.cli);
  }
  ~Peer() {
    peer.cli.Stop();
    chat.setClient(nullptr);
    link.reset();
  }

  GatePeer peer;
  EventLog events;
  TPxPChat chat;
  WireRecorder wire;
  std::unique_ptr<Link> link;
  bool allow = true;
};

struct Room {
  TestGateway gw;
  TPxEventLoop loop;
  Peer host{gw, loop, kHost, true};
  Peer ann{gw, loop, kAnn, false};
  Peer bob{gw, loop, kBob, false};

  Room() {
    for (Peer* p : {&host, &ann, &bob}) p->peer.cli.setActive(true);
    for (Peer* p : {&host, &ann, &bob}) EXPECT_TRUE(Started(loop, p->peer));
  }
  bool Wait(const std::function<bool()>& pred) { return WaitFor(loop, pred); }
  // Everything `from` sent to `to` before this has been handled by `to`'s
  // modules.
  void Sync(Peer& from, Peer& to) {
    static int n = 0;
    const int mark = ++n;
    from.peer.Send(to.peer.cli.LoginUserName(), mark, u"sync");
    const std::string line = "msg " + N(from.peer.cli.LoginUserName()) + " sync " + std::to_string(mark);
    ASSERT_TRUE(Wait([&] { return to.peer.log.Count(line) == 1; }));
  }
  // p is in the room once the host's "add" for it has arrived.
  void Join(Peer& p) {
    p.chat.Open(kHost);
    ASSERT_TRUE(Wait([&] { return p.link && p.events.Count("ui joined " + N(p.peer.cli.LoginUserName())) == 1; }));
  }
};

TEST(Chat, MembersJoinAndEveryMessageIsRelayedWithItsWriter) {
  Room r;
  r.Join(r.ann);
  // The room host, in order: the join request's init, the group notice's user
  // and room events, then the "add" notice to the group.
  EXPECT_EQ(r.host.events.Lines(),
            (std::vector<std::string>{"ask " + N(kAnn), "init " + N(kHost), "user-joined " + N(kAnn),
                                      "open " + N(kHost), "chat-joined " + N(kHost) + " " + N(kAnn)}));
  EXPECT_EQ(r.host.chat.AmHostCnt(), 1);
  EXPECT_TRUE(r.host.chat.IsRoomMember(kAnn));
  ASSERT_TRUE(r.Wait([&] { return r.ann.events.Count("ui joined") == 1; }));
  EXPECT_EQ(
      r.ann.events.Lines(),
      (std::vector<std::string>{"ask " + N(kHost), "user-joined " + N(kHost), "open " + N(kHost), "new-ui " + N(kHost),
                                "ui open", "chat-joined " + N(kHost) + " " + N(kAnn), "ui joined " + N(kAnn)}));
  ASSERT_TRUE(r.Wait([&] { return r.ann.wire.log.Count("") == 1; }));
  EXPECT_EQ(r.ann.wire.log.Lines(), std::vector<std::string>{N(kHost) + " " + Code(u"chat", {{u"add", kAnn}})});
  // The join request itself is a bare "chat".
  EXPECT_EQ(r.host.wire.log.Lines(), std::vector<std::string>{N(kAnn) + " " + Code(u"chat", {})});

  r.Join(r.bob);
  ASSERT_TRUE(r.Wait([&] { return r.ann.events.Count("ui joined " + N(kBob)) == 1; }));
  EXPECT_EQ(r.host.chat.AmHostCnt(), 2);
  EXPECT_EQ(r.host.events.Count("open"), 1);  // the room opened once

  // A member's keystroke goes to the room host once and comes back to everyone
  // with its writer.
  r.ann.events.Clear();
  r.bob.events.Clear();
  r.host.wire.log.Clear();
  r.ann.link->Send(u"\u0633");
  const std::string relayed = N(kHost) + " " + Code(u"msg", {{u"s", u"\u0633"}, {u"user", kAnn}});
  ASSERT_TRUE(r.Wait([&] { return r.bob.wire.log.Count(relayed) == 1 && r.ann.wire.log.Count(relayed) == 1; }));
  EXPECT_EQ(r.host.wire.log.Lines(), std::vector<std::string>{N(kAnn) + " " + Code(u"msg", {{u"s", u"\u0633"}})});
  EXPECT_EQ(r.host.events.With("message"), std::vector<std::string>{"message " + N(kHost) + " " + N(kAnn) + ": س"});
  for (Peer* p : {&r.ann, &r.bob}) {
    ASSERT_TRUE(r.Wait([&] { return p->events.Count("ui msg") == 1; }));
    EXPECT_EQ(p->events.Lines(),
              (std::vector<std::string>{"message " + N(kHost) + " " + N(kAnn) + ": س", "ui msg " + N(kAnn) + ": س"}));
  }

  // The room host's own message carries no writer: the room's name stands for
  // it.
  r.host.chat.Send(kHost, u"hello all");
  const std::string own = N(kHost) + " " + Code(u"msg", {{u"s", u"hello all"}});
  ASSERT_TRUE(r.Wait([&] { return r.bob.wire.log.Count(own) == 1 && r.ann.events.Count("ui msg " + N(kHost)) == 1; }));

  // Bob closes his window: he leaves, Ann hears of it, the room stays open for
  // her.
  ASSERT_TRUE(r.bob.link->CloseAndClear());
  ASSERT_TRUE(r.Wait([&] { return r.ann.events.Count("ui left " + N(kBob)) == 1; }));
  // The recorder comes after the chat module on the client: it sees the notice a moment later.
  EXPECT_TRUE(r.Wait([&] { return r.ann.wire.log.Count(N(kHost) + " " + Code(u"chat", {{u"rem", kBob}})) == 1; }));
  EXPECT_EQ(r.host.chat.AmHostCnt(), 1);
  EXPECT_FALSE(r.host.chat.IsRoomMember(kBob));
  ASSERT_TRUE(r.Wait([&] { return r.bob.events.Count("close " + N(kHost)) == 1; }));
  EXPECT_EQ(r.bob.chat.UIFor(kHost), nullptr);
  EXPECT_EQ(r.host.events.With("chat-left"), std::vector<std::string>{"chat-left " + N(kHost) + " " + N(kBob)});
  EXPECT_EQ(r.host.events.Count("close"), 0);

  // The last member leaves: the room closes.
  // Switching the link off forgets its opens: the module closes the room, the
  // link stays quiet.
  r.ann.link->setActive(false);
  ASSERT_TRUE(r.Wait([&] { return r.host.events.Count("close " + N(kHost)) == 1; }));
  ASSERT_TRUE(r.Wait([&] { return r.ann.events.Count("close " + N(kHost)) == 1; }));
  EXPECT_EQ(r.ann.events.Count("ui close"), 0);
  EXPECT_EQ(r.host.chat.AmHostCnt(), 0);
  EXPECT_TRUE(r.Wait([&] { return r.host.events.Count("user-left") == 2; }));  // after the close
}

TEST(Chat, RoomHostDisbandingItsRoomClosesEveryMembersView) {
  Room r;
  r.Join(r.ann);
  r.Join(r.bob);
  r.host.chat.Close(kHost);
  EXPECT_EQ(r.host.chat.AmHostCnt(), 0);
  for (Peer* p : {&r.ann, &r.bob}) ASSERT_TRUE(r.Wait([&] { return p->events.Count("ui close") == 1; }));
  ASSERT_TRUE(r.Wait([&] { return r.host.events.Count("chat-left") == 2; }));
  // Forgotten members bring the count no lower and the room no second close.
  EXPECT_EQ(r.host.chat.AmHostCnt(), 0);
  EXPECT_EQ(r.host.events.Count("close"), 0);
  // A member of the disbanded room writes: nobody relays it, nobody shows it.
  r.ann.chat.Send(kHost, u"anyone?");
  r.Sync(r.ann, r.host);
  EXPECT_EQ(r.host.events.Count("message"), 0);
  EXPECT_EQ(r.host.events.Count("log chat: \"msg\" from " + N(kAnn)), 1);
  // She may come back.
  r.ann.chat.Open(kHost);
  ASSERT_TRUE(r.Wait([&] { return r.ann.events.Count("ui open") == 2; }));
  // The host counts her when the gateway tells it she joined, which may come after her view opened.
  EXPECT_TRUE(r.Wait([&] { return r.host.chat.AmHostCnt() == 1; }));
}

// Join rights of the room host: the access rule, then its question.
TEST(Chat, JoinRequestsFollowTheAccessRules) {
  struct Case {
    const char* what;
    bool accessControl, allow, allowSuper, restrict, inUsers, inSupers, answer, joins;
  };
  const Case cases[] = {
      {"everyone may join", true, true, true, false, false, false, true, true},
      {"the question says no", true, true, true, false, false, false, false, false},
      {"not in the user list", true, true, false, true, false, false, true, false},
      {"in the user list", true, true, false, true, true, false, true, true},
      {"users barred, super user", true, false, true, true, true, true, true, true},
      {"users barred, plain user", true, false, true, true, true, false, true, false},
      {"no one allowed", true, false, false, false, false, false, true, false},
      {"access control off", false, false, false, true, false, false, true, true},
  };
  Room r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r.host.chat.setAccessControl(c.accessControl);
    r.host.chat.setGAllowJoin(c.allow);
    r.host.chat.setGAllowJoin_Super(c.allowSuper);
    r.host.peer.cli.setGRestrictAccess(c.restrict);
    r.host.peer.cli.setGUsers(c.inUsers ? std::vector<PxText>{kAnn} : std::vector<PxText>{});
    r.host.peer.cli.setGSuperUsers(c.inSupers ? std::vector<PxText>{kAnn} : std::vector<PxText>{});
    r.host.allow = c.answer;
    r.host.events.Clear();
    r.ann.chat.Open(kHost);
    r.Sync(r.ann, r.host);
    EXPECT_EQ(r.host.events.Count("init"), c.joins ? 1 : 0);
    if (!c.joins) {
      EXPECT_EQ(r.host.events.Count("log chat: join request of " + N(kAnn) + " refused"), 1);
      continue;
    }
    ASSERT_TRUE(r.Wait([&] { return r.ann.link && r.ann.link->Active(); }));
    r.ann.link->setActive(false);
    ASSERT_TRUE(r.Wait([&] { return r.host.chat.AmHostCnt() == 0; }));
  }
}

// Calls from users in no room of ours, and calls that are not what they should
// be.
TEST(Chat, CallsFromOutsideTheRoomAreDropped) {
  Room r;
  r.Join(r.ann);
  r.ann.events.Clear();
  r.host.events.Clear();

  // Bob is not in the room: his message to the host and his notices to Ann go
  // nowhere.
  r.bob.chat.Send(kHost, u"let me in");
  auto fakeAdd = std::make_unique<TPxFunctionInfo>(u"chat");
  fakeAdd->setAsText(u"rem", kHost);
  r.bob.peer.cli.SendToUser(nullptr, kAnn, std::move(fakeAdd));
  auto fakeMsg = std::make_unique<TPxFunctionInfo>(u"msg");
  fakeMsg->setAsText(u"s", u"x");
  fakeMsg->setAsText(u"user", kHost);
  r.bob.peer.cli.SendToUser(nullptr, kAnn, std::move(fakeMsg));
  // A member's message without text, with a number for its text.
  r.ann.peer.cli.SendToUser(nullptr, kHost, std::make_unique<TPxFunctionInfo>(u"msg"));
  auto numeric = std::make_unique<TPxFunctionInfo>(u"msg");
  numeric->setAsInteger(u"s", 7);
  r.ann.peer.cli.SendToUser(nullptr, kHost, std::move(numeric));
  r.Sync(r.bob, r.host);
  r.Sync(r.bob, r.ann);
  r.Sync(r.ann, r.host);

  EXPECT_EQ(r.host.events.Count("message"), 0);
  EXPECT_EQ(r.ann.events.Lines(),
            (std::vector<std::string>{"log chat: \"chat\" from " + N(kBob) + ", who is in no room of ours, dropped",
                                      "log chat: \"msg\" from " + N(kBob) + ", who is in no room of ours, dropped"}));
  // Senders' calls meet in any order.
  auto hostLines = r.host.events.Lines();
  std::sort(hostLines.begin(), hostLines.end());
  EXPECT_EQ(hostLines,
            (std::vector<std::string>{"log chat: \"msg\" from " + N(kAnn) + " without a text, dropped",
                                      "log chat: \"msg\" from " + N(kAnn) + " without a text, dropped",
                                      "log chat: \"msg\" from " + N(kBob) + ", who is in no room of ours, dropped"}));
  // A byte-string text is still a text; a "rem" for a user never added is
  // passed on as such.
  auto bytes = std::make_unique<TPxFunctionInfo>(u"msg");
  bytes->setAsString(u"s", "ok");
  r.ann.peer.cli.SendToUser(nullptr, kHost, std::move(bytes));
  auto rem = std::make_unique<TPxFunctionInfo>(u"chat");
  rem->setAsText(u"rem", u"CTRL#NEVER");
  r.host.peer.cli.SendToUser(nullptr, kAnn, std::move(rem));
  ASSERT_TRUE(r.Wait([&] { return r.ann.events.Count("ui msg " + N(kAnn) + ": ok") == 1; }));
  ASSERT_TRUE(r.Wait([&] { return r.ann.events.Count("ui left CTRL#NEVER") == 1; }));
}

TEST(Chat, JoinRightsAreStoredAtTheGatewayNegatedAndReadBack) {
  TestGateway gw;
  TPxEventLoop loop;
  {
    GatePeer host(gw.Port(), kHost, true, true, &loop);
    TPxPChat chat;
    chat.setClient(&host.cli);
    host.cli.setGwStoreParams(true);
    host.cli.setActive(true);
    ASSERT_TRUE(Started(loop, host));
    chat.setGAllowJoin_Super(false);  // GwStoreParams off: local only
    chat.setGwStoreParams(true);
    chat.setGAllowJoin(false);
    chat.setGAllowJoin(false);  // unchanged: not stored again
    ASSERT_TRUE(host.cli.PutClient().WaitForCompletion(10s));
    host.cli.Stop();
    chat.setClient(nullptr);
  }
  GatePeer again(gw.Port(), kHost, true, true, &loop);
  TPxPChat chat;
  chat.setGAllowJoin_Super(false);
  chat.setGwStoreParams(true);
  chat.setClient(&again.cli);
  again.cli.setGwStoreParams(true);
  again.cli.setActive(true);
  ASSERT_TRUE(Started(loop, again));
  ASSERT_EQ(again.log.Count("params"), 1);
  const auto params = TPxRecord::FromCode(again.log.With("params")[0].substr(7));
  EXPECT_TRUE(params->asBoolean(u"NoChat"));
  EXPECT_TRUE(params->isNull(u"NoSuperChat"));
  EXPECT_FALSE(chat.GAllowJoin());
  EXPECT_TRUE(chat.GAllowJoin_Super());  // missing reads as allowed
  again.cli.Stop();
  chat.setClient(nullptr);
}

// A window closed while a notification to its link runs goes only when that
// notification ends.
TEST(Chat, LinkClosedDuringANotificationIsFreedAfterIt) {
  Room r;
  r.Join(r.ann);
  bool closedInside = true;
  r.ann.link->OnMessage = [&](TPxPChatUI* ui) {
    closedInside = ui->CloseAndClear();
    r.ann.events.Add("busy " + std::to_string(ui->Locked()));
  };
  r.ann.link->OnLogOut = [&](TPxPChatUI* ui) { r.ann.events.Add("final logout " + std::to_string(ui->Locked())); };
  r.ann.chat.Send(kHost, u"bye");
  ASSERT_TRUE(r.Wait([&] { return r.ann.events.Count("final logout") == 1; }));
  EXPECT_FALSE(closedInside);
  EXPECT_EQ(r.ann.events.With("busy"), std::vector<std::string>{"busy 1"});
  EXPECT_EQ(r.ann.events.With("final"), std::vector<std::string>{"final logout 0"});
  EXPECT_EQ(r.ann.link->Module(), nullptr);
  EXPECT_EQ(r.ann.chat.UIFor(kHost), nullptr);
  ASSERT_TRUE(r.Wait([&] { return r.host.chat.AmHostCnt() == 0; }));
  EXPECT_TRUE(r.ann.link->CloseAndClear());
}

TEST(Chat, LinkNamesAreCheckedAndANewerLinkTakesTheRoom) {
  TPxPChat chat;
  TPxPChatUI a, b;
  EXPECT_THROW(a.setModule(&chat), EPxInfo);
  a.setUserName(kHost);
  a.setModule(&chat);
  EXPECT_THROW(a.setUserName(u""), EPxInfo);
  EXPECT_EQ(chat.UIFor(kHost), &a);
  a.setUserName(kAnn);  // moves to the other room
  EXPECT_EQ(chat.UIFor(kHost), nullptr);
  EXPECT_EQ(chat.UIFor(kAnn), &a);
  b.setUserName(kAnn);
  b.setModule(&chat);
  EXPECT_EQ(chat.UIFor(kAnn), &b);
  EXPECT_EQ(a.Module(), nullptr);
  // Without a client nothing goes anywhere and nothing fails.
  b.Open();
  b.Send(u"x");
  EXPECT_TRUE(b.CloseAndClear());
}

// A window's link let go, by its owner or its own error handler, while a notification runs in it.
TEST(Chat, ALinkLetGoDuringANotificationIsNeverTouchedAgain) {
  for (LinkDetacher who :
       {LinkDetacher::MainThreadMeanwhile, LinkDetacher::HandlerOnMainThread, LinkDetacher::HandlerOnWorker})
    DetachWhileANotificationRuns<TPxPChat, TPxPChatUI>(who);
}

}  // namespace
}  // namespace px
