// Test helpers: a gateway client set up like the application's, with a module
// that records what reaches it, and bounded waits that keep the test's main
// loop (TPxEventLoop) running.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "../gateserver/test_gateway.h"
#include "gateway/gate_client.h"

namespace px::testing {

using namespace std::chrono_literals;

// Thread-safe list of event lines.
class EventLog {
 public:
  // Add takes the line by value and moves it in under the lock, so client handlers on worker
  // threads and the test's main thread can log at the same time.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads keep adding
  // lines.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    // rfind(prefix, 0) matches only at position 0, so this is a "starts with" test, and the bool
    // adds 0 or 1. For example, the lines "msg A msg 1" and "msg B msg 2" with the prefix "msg A"
    // give a count of 1; an empty prefix counts every line.
    for (auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Lines starting with prefix, in order.
  std::vector<std::string> With(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  // Mutable so that the const readers Lines, Count and With can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records every message ("msg <from> <n>") and notification that reaches it.
class RecordingModule : public TPxPModule {
 public:
  explicit RecordingModule(EventLog& log) : log_(log) {}
  // Leaves the client in the destructor, before the log reference and the base part are torn down.
  ~RecordingModule() override { setClient(nullptr); }

  void DoDataFromUser(TPxHttpConnection* s, const PxText& user, TPxFunctionInfo& msg) override {
    // The base handling runs first and the line is added after it. The line holds the sender, the
    // function name and the field n: a "msg" with n 5 from HOST#C0000000000000C3 logs "msg
    // HOST#C0000000000000C3 msg 5".
    TPxPModule::DoDataFromUser(s, user, msg);
    log_.Add("msg " + toUtf8(user) + " " + toUtf8(msg.FunctionName()) + " " + std::to_string(msg.asInteger(u"n")));
  }

 private:
  // A reference, so the EventLog must outlive the module; GatePeer declares log first for this
  // reason.
  EventLog& log_;
};

// HostName("A1") gives u"HOST#A1"; the tests build every user name this way.
inline std::u16string HostName(const char* hid) { return u"HOST#" + fromUtf8(hid); }

class GatePeer {
 public:
  // Configures the client but does not activate it; tests call cli.setActive(true) afterwards.
  // Only when a loop is passed are the client's events synced to it; without one, handlers run on
  // the notifying thread, which is why EventLog locks.
  GatePeer(std::uint16_t port, const std::u16string& user, bool visible, bool notify, TPxEventLoop* loop = nullptr)
      : module(log) {
    cli.setGateAddr("127.0.0.1");
    cli.setGatePort(std::to_string(port));
    cli.setGate_SSL(true);
    cli.setGate_CAFile(TestTls().caFile);
    cli.setReconnectDelay(50);
    cli.setGate_Timeout(10);
    cli.setDataEncrypt(16);
    cli.setDataForceEncrypt(true);
    cli.setDataSecureKey(u"6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65");
    cli.setRetryFirstLogin(1);
    cli.setRetryOtherCalls(1);
    cli.setLoginUserName(user);
    cli.setLoginPassword(PasswordFor(user));
    TPxRecord* info = cli.LoginUserInfo();
    info->setAsString(u"ClientFamily", "HOST");
    info->setAsText(u"DisplayName", u"box of " + user);
    // Called only after both fields above are written.
    secrets::SetLoginInfoCheckSum(*info);
    cli.setUserVisible(visible);
    cli.setUserNotify(notify);
    if (loop) {
      cli.setEventSync(loop);
      cli.setAutoSyncEvents(true);
    }
    // Converts PxText to UTF-8 for log lines; the handlers capture it by value.
    auto name = [](const PxText& t) { return toUtf8(t); };
    // Each handler adds one line with a fixed prefix ("login", "in <user>", "joined-mine <group>
    // <user>"...), which tests match with Count and With.
    cli.OnLogIn = [this](TAbsGateClient*) { log.Add("login"); };
    cli.OnStart = [this](TAbsGateClient*, TPxValue*) { log.Add("start"); };
    cli.OnLogOut = [this](TAbsGateClient*) { log.Add("logout"); };
    cli.OnParams = [this](TAbsGateClient*, TPxValue* d) { log.Add("params " + d->asCode()); };
    cli.OnError = [this, name](TAbsGateClient*, const PxText& m) { log.Add("error " + name(m)); };
    cli.OnFatalError = [this, name](TAbsGateClient*, const PxText& m) { log.Add("fatal " + name(m)); };
    cli.OnRowsRefused = [this, name](TAbsGateClient*, const PxText& m) { log.Add("refused " + name(m)); };
    cli.OnUserLoggedIn = [this, name](TAbsGateClient*, const PxText& u) { log.Add("in " + name(u)); };
    cli.OnUserLoggedOut = [this, name](TAbsGateClient*, const PxText& u) { log.Add("out " + name(u)); };
    cli.On_UserJoinedMyGroup = [this, name](TAbsGateClient*, const PxText& g, const PxText& u) {
      log.Add("joined-mine " + name(g) + " " + name(u));
    };
    cli.On_UserLeftMyGroup = [this, name](TAbsGateClient*, const PxText& g, const PxText& u) {
      log.Add("left-mine " + name(g) + " " + name(u));
    };
    cli.On_JoinedUsersGroup = [this, name](TAbsGateClient*, const PxText& g, const PxText& u) {
      log.Add("added-to " + name(g) + " " + name(u));
    };
    cli.On_LeftUsersGroup = [this, name](TAbsGateClient*, const PxText& g, const PxText& u) {
      log.Add("removed-from " + name(g) + " " + name(u));
    };
    module.setClient(&cli);
  }

  void Send(const std::u16string& to, int n, const char16_t* fn = u"msg") {
    // For example, Send(kHost, 5) makes the host's RecordingModule log "msg <sender> msg 5".
    auto m = std::make_unique<TPxFunctionInfo>(fn);
    m->setAsInteger(u"n", n);
    cli.SendToUser(nullptr, to, std::move(m));
  }

  // Declaration order is log, module, cli; destruction runs in reverse, so the log outlives both
  // the module and the client.
  EventLog log;
  // Declared before the client so the client (and its worker threads) stops first: a module
  // must not go while a slot of it may still run.
  RecordingModule module;
  TPxHttpGateClient cli;
};

// Waits for pred while running the loop's queued work; bounded.
template <class Pred>
bool WaitFor(TPxEventLoop& loop, Pred pred, std::chrono::milliseconds timeout = 20s) {
  // Callers assert on the result; the default of 20 s bounds a test that would otherwise hang.
  return loop.runUntil(pred, timeout);
}

inline bool Started(TPxEventLoop& loop, GatePeer& p) {
  // Both must hold: a "start" line was logged and the client still reports Active.
  return WaitFor(loop, [&] { return p.log.Count("start") > 0 && p.cli.Active(); });
}

}  // namespace px::testing
