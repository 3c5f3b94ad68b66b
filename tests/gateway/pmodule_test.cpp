// The gateway module base: list, subscribers, remote-user counts, access
// question, and the sending cycle and stored settings against a real gateway.
#include <gtest/gtest.h>

#include <thread>

#include "gate_peer.h"

namespace px {
namespace {

using namespace px::testing;

class PlainModule : public TPxPModule {
 public:
  ~PlainModule() override { setClient(nullptr); }
  using TPxPModule::log;
};

// A module's lines go to its own OnLog, else to its client's, else nowhere.
TEST(PModule, LogLinesGoToTheModuleOrElseItsClient) {
  std::vector<std::string> lines;
  PlainModule m;
  m.log("nowhere");
  TPxHttpGateClient cli;
  cli.OnLog = [&](const std::string& l) { lines.push_back("client " + l); };
  m.setClient(&cli);
  m.log("a");
  m.OnLog = [&](const std::string& l) { lines.push_back("module " + l); };
  m.log("b");
  EXPECT_EQ(lines, (std::vector<std::string>{"client a", "module b"}));
}

TEST(PModuleList, KeepsOrderWithoutDuplicatesAndFailsOutOfRange) {
  PlainModule a, b, c;
  TPxPModuleList list;
  list.Add(&a);
  list.Add(&b);
  list.Add(&c);
  list.Add(&a);  // moves to the end
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Get(0), &b);
  EXPECT_EQ(list.Get(2), &a);
  EXPECT_THROW(
      {
        try {
          list.Get(3);
        } catch (const EPxInfo& e) {
          EXPECT_STREQ(e.what(), "TPxPModuleList.Get returned NIL");
          throw;
        }
      },
      EPxInfo);
  EXPECT_THROW(list.Get(-1), EPxInfo);
}

TEST(PModule, SubscribersCountsAndAccess) {
  PlainModule m;
  EXPECT_TRUE(m.SetSubscriber(u"Bob", true));
  EXPECT_FALSE(m.SetSubscriber(u"BOB", true));  // names compare without ASCII case
  EXPECT_TRUE(m.SetSubscriber(u"eve", true));
  EXPECT_EQ(m.SubscriberCount(), 2);
  EXPECT_TRUE(m.SetSubscriber(u"bob", false));
  EXPECT_FALSE(m.SetSubscriber(u"bob", false));
  EXPECT_TRUE(m.SetSubscriber(u"eve", false));
  EXPECT_EQ(m.SubscriberCount(), 0);
  EXPECT_FALSE(m.IsSubscriber(u"eve"));

  // Logged in twice, out once: the count stays 1 and the information is kept.
  TPxRecord info;
  info.setAsText(u"DisplayName", u"bob's box");
  m.DoUserLoggedIn(nullptr, u"bob", &info);
  m.DoUserJoinedMyGroup(nullptr, u"desk", nullptr, u"bob");
  m.DoUserLoggedOut(nullptr, u"bob");
  EXPECT_EQ(m.RemoteUserCount(u"bob"), 1);
  EXPECT_EQ(m.GetRemoteUserInfo(u"bob")->asText(u"DisplayName"), u"bob's box");
  m.DoUserLeftMyGroup(nullptr, u"desk", u"bob");
  EXPECT_EQ(m.RemoteUserCount(u"bob"), 0);
  EXPECT_EQ(m.GetRemoteUserInfo(u"bob")->FieldCount(), 0);

  EXPECT_TRUE(m.AskAccess(nullptr, u"bob"));  // no callback: allowed
}

TEST(PModule, MovingToAnotherClientMovesTheRegistration) {
  TPxHttpGateClient one, two;
  PlainModule m;
  m.setClient(&one);
  EXPECT_EQ(one.Modules().Count(), 1);
  m.setClient(&two);
  EXPECT_EQ(one.Modules().Count(), 0);
  ASSERT_EQ(two.Modules().Count(), 1);
  EXPECT_EQ(two.Modules().Get(0), &m);
}

TEST(PModule, AQuestionAskedLaterIsAnsweredOnceAndNeverAfterAResetOrLeaving) {
  TPxEventLoop loop;
  TPxHttpGateClient cli;
  cli.setEventSync(&loop);
  cli.setAutoSyncEvents(true);
  PlainModule m;
  std::vector<TPxAccessAnswer> waiting;
  std::vector<std::string> answered;
  m.OnQueryAccessLater = [&](TPxPModule*, const PxText&, TPxAccessAnswer a) { waiting.push_back(std::move(a)); };
  auto ask = [&](const std::string& who) {
    m.AskAccessLater(nullptr, fromUtf8(who), [&, who](bool yes) { answered.push_back(who + (yes ? " yes" : " no")); });
  };
  m.setClient(&cli);
  // Asked from a worker: the question is posted to the main thread, nobody waits for it.
  std::thread([&] { ask("a"); }).join();
  EXPECT_TRUE(waiting.empty());
  loop.process();
  ASSERT_EQ(waiting.size(), 1u);
  waiting[0](true);
  waiting[0](false);  // a second answer changes nothing
  ask("b");
  m.ResetState();
  waiting[1](true);  // the login it was asked for is gone
  ask("c");
  m.setClient(nullptr);
  waiting[2](true);
  EXPECT_EQ(answered, std::vector<std::string>{"a yes"});
}

// Sends one "tick" per cycle while it has ticks left; counts its slots.
class Ticker : public TPxPModule {
 public:
  Ticker(std::u16string to, int ticks, bool throwInCheck = false)
      : to_(std::move(to)), left_(ticks), throwInCheck_(throwInCheck) {}
  ~Ticker() override { setClient(nullptr); }
  bool SenderLoopCheck(TPxHttpConnection*) override {
    ++checks;
    if (throwInCheck_) throw std::runtime_error("check failed");
    return left_ > 0;
  }
  void SenderLoopPrepare(TPxHttpConnection*) override { ++prepares; }
  void SenderLoopExecute(TPxHttpConnection* sender) override {
    ++executes;
    auto m = std::make_unique<TPxFunctionInfo>(u"tick");
    m->setAsInteger(u"n", left_--);
    Client()->SendToUser(sender, to_, std::move(m));
  }
  void SetAllowJoin(bool v) { StoreGParam(u"NoChat", v); }
  void DoParams(TPxHttpConnection*, TPxRecord* params) override { allowJoin = ReadGParam(*params, u"NoChat"); }

  std::atomic<int> checks{0}, prepares{0}, executes{0};
  std::atomic<bool> allowJoin{false};

 private:
  std::u16string to_;
  std::atomic<int> left_;
  bool throwInCheck_;
};

// A gateway and a logged-in viewer that receives what the host's modules send.
class PModuleSendCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer.cli.setActive(true);
    ASSERT_TRUE(Started(loop, viewer));
  }
  const std::u16string kHost = HostName("D0000000000000D4"), kViewer = HostName("E0000000000000E5");
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer viewer{gw.Port(), kViewer, false, true};
};

TEST_F(PModuleSendCycle, SendingCycleAndStoredSettings) {
  std::vector<std::string> logLines;
  std::mutex logMu;
  {
    GatePeer host(gw.Port(), kHost, true, true);
    host.cli.OnLog = [&](const std::string& l) {
      std::lock_guard lock(logMu);
      logLines.push_back(l);
    };
    Ticker ticker(kViewer, 5), idle(kViewer, 0), broken(kViewer, 1, true);
    ticker.setClient(&host.cli);
    idle.setClient(&host.cli);
    host.cli.setGwStoreParams(true);
    host.cli.setActive(true);
    ASSERT_TRUE(Started(loop, host));
    host.cli.SendPing(nullptr);  // the first cycle; each Put answered runs the next
    ASSERT_TRUE(WaitFor(loop, [&] { return viewer.log.Count("msg") == 5; }));
    EXPECT_EQ(viewer.log.With("msg")[0], "msg " + toUtf8(kHost) + " tick 5");
    EXPECT_EQ(viewer.log.With("msg")[4], "msg " + toUtf8(kHost) + " tick 1");
    EXPECT_GT(idle.checks, 0);
    EXPECT_EQ(idle.prepares + idle.executes, 0);
    EXPECT_TRUE(ticker.allowJoin);  // nothing stored yet reads as allowed

    // A failing check ends the cycle and is logged; nothing escapes.
    broken.setClient(&host.cli);
    host.cli.SendPing(nullptr);
    ASSERT_TRUE(WaitFor(loop, [&] {
      std::lock_guard lock(logMu);
      return !logLines.empty();
    })) << broken.checks << " " << ticker.checks << " " << ::testing::PrintToString(host.log.Lines());
    {
      std::lock_guard lock(logMu);
      EXPECT_EQ(logLines[0], "SEND Prepare: check failed");
    }
    broken.setClient(nullptr);

    ticker.SetAllowJoin(false);  // without GwStoreParams on the module: local only
    ticker.setGwStoreParams(true);
    ticker.SetAllowJoin(false);  // stored negated: NoChat = true
    ASSERT_TRUE(host.cli.PutClient().WaitForCompletion(10s));
  }
  GatePeer again(gw.Port(), kHost, true, true);
  Ticker reader(kViewer, 0);
  reader.setClient(&again.cli);
  again.cli.setGwStoreParams(true);
  again.cli.setActive(true);
  ASSERT_TRUE(Started(loop, again));
  EXPECT_FALSE(reader.allowJoin);
  ASSERT_EQ(again.log.Count("params"), 1);
  EXPECT_EQ(again.log.With("params")[0], "params RE=1;NoChat:B=T;");
}

// Asks for a cycle while one runs, as a frame timer firing mid-cycle does, and only then has
// something to send.
class WakesMidCycle : public TPxPModule {
 public:
  explicit WakesMidCycle(std::u16string to) : to_(std::move(to)) {}
  ~WakesMidCycle() override { setClient(nullptr); }
  bool SenderLoopCheck(TPxHttpConnection*) override {
    if (!woken.exchange(true)) {
      Client()->RunSendCycle(nullptr);
      return false;
    }
    return !sent;
  }
  void SenderLoopExecute(TPxHttpConnection* sender) override {
    sent = true;
    Client()->SendToUser(sender, to_, std::make_unique<TPxFunctionInfo>(u"tick"));
  }
  std::atomic<bool> woken{false}, sent{false};

 private:
  std::u16string to_;
};

TEST_F(PModuleSendCycle, ACycleAskedForWhileOneRunsIsNotLost) {
  GatePeer host(gw.Port(), kHost, true, true);
  host.cli.setActive(true);
  ASSERT_TRUE(Started(loop, host));
  ASSERT_TRUE(host.cli.PutClient().WaitForCompletion(10s));
  WakesMidCycle waker(kViewer);
  waker.setClient(&host.cli);
  host.cli.RunSendCycle(nullptr);
  ASSERT_TRUE(WaitFor(loop, [&] { return viewer.log.Count("msg") == 1; }, 5s));
  EXPECT_TRUE(waker.sent);
}

// A module whose slot takes a while on the connection's worker thread.
class SlowReader : public TPxPModule {
 public:
  explicit SlowReader(std::atomic<int>& finished, std::function<void()> during = {})
      : finished_(finished), during_(std::move(during)) {}
  ~SlowReader() override { setClient(nullptr); }
  void DoDataFromUser(TPxHttpConnection* sender, const PxText&, TPxFunctionInfo&) override {
    started = true;
    if (during_) CallEvent(sender, during_);
    std::this_thread::sleep_for(300ms);
    ++calls;  // touches the module after the wait
    ++finished_;
  }
  std::atomic<bool> started{false};
  std::atomic<int> calls{0};

 private:
  std::atomic<int>& finished_;
  std::function<void()> during_;
};

// A module leaving its client while the worker is inside one of its slots waits
// for the slot; one removed by an event of an earlier module is skipped.
TEST(PModule, LeavingWaitsForSlotsRunningOnTheWorker) {
  TestGateway gw;
  TPxEventLoop loop;
  const std::u16string kHost = HostName("D0000000000000D6"), kViewer = HostName("E0000000000000E7");
  GatePeer viewer(gw.Port(), kViewer, false, true);
  GatePeer host(gw.Port(), kHost, true, true, &loop);
  std::atomic<int> finished{0};
  auto reader = std::make_unique<SlowReader>(finished);
  reader->setClient(&host.cli);
  viewer.cli.setActive(true);
  host.cli.setActive(true);
  ASSERT_TRUE(Started(loop, viewer));
  ASSERT_TRUE(Started(loop, host));
  viewer.cli.SendToUser(nullptr, kHost, std::make_unique<TPxFunctionInfo>(u"hello"));
  ASSERT_TRUE(WaitFor(loop, [&] { return reader->started.load(); }));
  reader.reset();  // on the main thread, the worker still inside the slot
  EXPECT_EQ(finished, 1);

  // The first module's event (run on the main thread, the worker waiting for it)
  // destroys the second: no deadlock, and the second is not called afterwards.
  std::unique_ptr<SlowReader> second;
  SlowReader first(finished, [&] { second.reset(); });
  first.setClient(&host.cli);
  second = std::make_unique<SlowReader>(finished);
  second->setClient(&host.cli);
  viewer.cli.SendToUser(nullptr, kHost, std::make_unique<TPxFunctionInfo>(u"hello"));
  ASSERT_TRUE(WaitFor(loop, [&] { return finished == 2; }));
  EXPECT_FALSE(second);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(first.calls, 1);
}

}  // namespace
}  // namespace px
