/*
 * Implements the ordered module list and the base gateway module. The base module handles client
 * attachment, linked modules, subscribers, remote-user records and the routing of application
 * callbacks. setClient swaps the client under FClientMu, then ends pending access questions,
 * unregisters from the old client and registers with the new one. CallEvent and PostEvent do
 * nothing without a client. Deferred access questions are tied to a shared TAnswerGate whose round
 * EndQuestions advances, so answers to questions asked before a reset or a client change are
 * dropped. Most slot defaults do nothing; the presence slots only update the remote-user records.
 */
#include "gateway/pmodule.h"

#include <atomic>

#include "gateway/gate_client.h"
#include "gateway/pmodule_link.h"

namespace px {

// ---------------------------------------------------------------- list

void TPxPModuleList::Add(TPxPModule* m) {
  // Null is ignored. Removing first keeps the list free of duplicates and moves a re-added module
  // to the end.
  if (!m) return;
  Remove(m);
  FItems.push_back(m);
}

// std::erase removes every copy of the pointer; the result is true when at least one was there.
bool TPxPModuleList::Remove(TPxPModule* m) { return std::erase(FItems, m) > 0; }

TPxPModule* TPxPModuleList::Get(int index) const {
  // The signed check makes negative indexes throw as well as indexes past the end.
  if (index < 0 || index >= Count()) throw EPxInfo("TPxPModuleList.Get returned NIL");
  return FItems[static_cast<std::size_t>(index)];
}

bool TPxPModuleList::Contains(const TPxPModule* m) const {
  for (auto* x : FItems)
    if (x == m) return true;
  return false;
}

// ---------------------------------------------------------------- module

TPxPModule::TPxPModule() = default;

TPxPModule::~TPxPModule() {
  // Each linked module is expected to remove itself; a stubborn one is removed here.
  while (FLinked.Count() > 0) {
    TPxPModule* m = FLinked.Get(0);
    m->UnlinkModule(this);
    FLinked.Remove(m);
  }
  // Leaving the client through setClient also ends any pending access questions.
  setClient(nullptr);
}

TAbsGateClient* TPxPModule::Client() const {
  std::lock_guard lock(FClientMu);
  return FClient;
}

void TPxPModule::setClient(TAbsGateClient* client) {
  TAbsGateClient* old;
  {
    std::lock_guard lock(FClientMu);
    old = FClient;
    // When the client is the same, nothing changes and pending questions stay valid.
    if (old == client) return;
    FClient = client;
  }
  // Runs outside FClientMu. Advancing the round makes answers to questions asked under the old
  // client do nothing.
  EndQuestions();
  if (old) old->UnregisterModule(this);
  if (client) client->RegisterModule(this);
}

void TPxPModule::AddModule(TPxPModule* m) { FLinked.Add(m); }
void TPxPModule::RemModule(TPxPModule* m) { FLinked.Remove(m); }

bool TPxPModule::IsSubscriber(const PxText& user) const {
  std::lock_guard lock(CS);
  return FSubscribers.asBoolean(user);
}

bool TPxPModule::SetSubscriber(const PxText& user, bool value) {
  std::lock_guard lock(CS);
  // When nothing changes it returns false, so FSubscriberCount moves only on a real change.
  if (FSubscribers.asBoolean(user) == value) return false;
  if (value) {
    FSubscribers.setAsBoolean(user, true);
    ++FSubscriberCount;
  } else {
    FSubscribers.SetObject(user, nullptr);
    // When the count reaches zero the record is cleared, which drops fields left set to null by
    // earlier removals.
    if (--FSubscriberCount <= 0) {
      FSubscriberCount = 0;
      FSubscribers.Clear();
    }
  }
  return true;
}

int TPxPModule::SubscriberCount() const {
  std::lock_guard lock(CS);
  return FSubscriberCount;
}

std::unique_ptr<TPxRecord> TPxPModule::GetRemoteUserInfo(const PxText& user) const { return FRemoteUsers.Info(user); }
void TPxPModule::SetRemoteUserInfo(const PxText& user, const TPxRecord* info) { FRemoteUsers.SetInfo(user, info); }
int TPxPModule::RemoteUserCount(const PxText& user) const { return FRemoteUsers.Count(user); }
void TPxPModule::UserUp(const PxText& user, const TPxRecord* info) { FRemoteUsers.Up(user, info); }
void TPxPModule::UserDown(const PxText& user) { FRemoteUsers.Down(user); }

void TPxPModule::CallEvent(TPxHttpConnection* sender, const std::function<void()>& fn) {
  TAbsGateClient* c = Client();
  if (!c)
    return;
  // A link detached from inside fn must not wait for the notification that waits for fn.
  const void* caller = TPxUILinkState::InsideNow();
  // The caller's inside marker is read on this thread and set again by Bridge around fn on
  // whichever thread the client runs it.
  c->CallEvent(sender, [&] {
    TPxUILinkState::Bridge inside(caller);
    fn();
  });
}

bool TPxPModule::PostEvent(std::function<void()> fn) {
  TAbsGateClient* c = Client();
  if (!c)
    return false;
  TPxEventSync* sync = c->EventSync();
  // fn is queued only when the client syncs events and this is not its main thread; otherwise it
  // runs at once on this thread.
  if (c->AutoSyncEvents() && sync && !sync->onMainThread())
    sync->post(std::move(fn));
  else
    fn();
  return true;
}

TPxEventSync* TPxPModule::MainThread() const {
  TAbsGateClient* c = Client();
  return c ? c->EventSync() : nullptr;
}

void TPxPModule::log(const std::string& line) {
  // The module's own OnLog takes priority; the client's OnLog is used only when it is unset.
  if (OnLog)
    return OnLog(line);
  if (TAbsGateClient* c = Client(); c && c->OnLog)
    c->OnLog(line);
}

void TPxPModule::RaiseUserJoined(TPxHttpConnection* sender, const PxText& user, const TPxRecord* info) {
  // The record is added before the event, so the handler can already read the joined user's info.
  UserUp(user, info);
  if (OnUserJoined) CallEvent(sender, [&] { OnUserJoined(this, user); });
}

void TPxPModule::RaiseUserLeft(TPxHttpConnection* sender, const PxText& user) {
  if (OnUserLeft) CallEvent(sender, [&] { OnUserLeft(this, user); });
  // The record is removed only after the event, so the handler can still read the leaving user's
  // info.
  UserDown(user);
}

bool TPxPModule::AskAccess(TPxHttpConnection* sender, const PxText& user) {
  if (!OnQueryAccess) return true;
  bool allow = true;
  // With no client there is nobody to ask, and access is allowed.
  if (!Client()) return allow;
  CallEvent(sender, [&] { OnQueryAccess(this, user, allow); });
  return allow;
}

void TPxPModule::EndQuestions() {
  std::lock_guard lock(FAnswers->mu);
  ++FAnswers->round;
}

void TPxPModule::AskAccessLater(TPxHttpConnection* sender, const PxText& user, std::function<void(bool)> answered) {
  // Without OnQueryAccessLater it falls back to the synchronous AskAccess; without a client the
  // request is refused.
  if (!OnQueryAccessLater) return answered(AskAccess(sender, user));
  TAbsGateClient* c = Client();
  if (!c) return answered(false);
  // A copy of the shared pointer keeps the gate alive after the module is destroyed, so a late
  // answer can still check the round.
  std::shared_ptr<TAnswerGate> gate = FAnswers;
  std::uint64_t round;
  {
    std::lock_guard lock(gate->mu);
    round = gate->round;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  TPxAccessAnswer answer = [gate, round, once, answered = std::move(answered)](bool allow) {
    // exchange returns the previous flag, so only the first call across all threads goes on.
    if (once->exchange(true)) return;
    std::lock_guard lock(gate->mu);
    // If the round differs, EndQuestions has run since the question was asked, and the answer is
    // dropped.
    if (gate->round == round) answered(allow);
  };
  auto ask = [this, gate, round, user, answer] {
    // Held while asking: the module cannot go meanwhile.
    std::lock_guard lock(gate->mu);
    // Checked again when the posted call runs, since the module may have been reset or the handler
    // cleared after posting.
    if (gate->round != round || !OnQueryAccessLater) return;
    try {
      OnQueryAccessLater(this, user, answer);
    } catch (...) {
      // A throwing handler counts as a refusal; if it had already answered, once turns this call
      // into a no-op.
      answer(false);
    }
  };
  PostEvent(std::move(ask));
}

void TPxPModule::StoreGParam(const PxText& name, bool settingValue) {
  TAbsGateClient* c = Client();
  if (!FGwStoreParams || !c) return;
  auto v = std::make_unique<TPxValue>();
  // Stored negated: a setting of true is stored as false.
  v->setAsBoolean(!settingValue);
  c->ParamSet(nullptr, name, std::move(v));
}

bool TPxPModule::ReadGParam(const TPxRecord& params, const PxText& name) {
  const auto* v = params.GetObject(name);
  bool stored = false;
  if (v) {
    try {
      stored = params.asBoolean(name);
    } catch (const std::exception&) {
      // A value that is not a Boolean is treated as missing.
      stored = false;  // not a Boolean: read as missing
    }
  }
  // Missing reads as false, so the setting becomes true; a stored true gives false.
  return !stored;
}

// ---------------------------------------------------------------- slots

std::vector<PxText> TPxPModule::SubscriberNames() const {
  std::lock_guard lock(CS);
  std::vector<PxText> names;
  // Only fields that read true are listed, so entries nulled by SetSubscriber are skipped.
  for (int i = 0; i < FSubscribers.FieldCount(); ++i)
    if (FSubscribers.asBoolean(FSubscribers.FieldName(i))) names.push_back(FSubscribers.FieldName(i));
  return names;
}

void TPxPModule::ResetState() {
  // Questions end first, so answers that arrive during the reset are dropped.
  EndQuestions();
  {
    std::lock_guard lock(CS);
    FSubscribers.Clear();
    FSubscriberCount = 0;
  }
  FRemoteUsers.Clear();
}

void TPxPModule::UnlinkModule(TPxPModule*) {}
bool TPxPModule::SenderLoopCheck(TPxHttpConnection*) { return false; }
void TPxPModule::SenderLoopPrepare(TPxHttpConnection*) {}
void TPxPModule::SenderLoopExecute(TPxHttpConnection*) {}
void TPxPModule::DoLogIn(TPxHttpConnection*) {}
void TPxPModule::DoLogOut(TPxHttpConnection*) {}
void TPxPModule::DoError(TPxHttpConnection*, const PxText&) {}
void TPxPModule::DoFatalError(TPxHttpConnection*, const PxText&) {}
void TPxPModule::DoStart(TPxHttpConnection*, TPxValue*) {}
void TPxPModule::DoResume(TPxHttpConnection*) {}
void TPxPModule::DoParams(TPxHttpConnection*, TPxRecord*) {}
void TPxPModule::DoReceiveStart(TPxHttpConnection*) {}
// The presence slots only update the remote-user records, so an override that skips the base call
// leaves those records unchanged.
void TPxPModule::DoUserLoggedIn(TPxHttpConnection*, const PxText& user, const TPxRecord* info) { UserUp(user, info); }
void TPxPModule::DoUserLoggedOut(TPxHttpConnection*, const PxText& user) { UserDown(user); }
void TPxPModule::DoUserJoinedMyGroup(TPxHttpConnection*, const PxText&, const TPxRecord* info, const PxText& user) {
  UserUp(user, info);
}
void TPxPModule::DoUserLeftMyGroup(TPxHttpConnection*, const PxText&, const PxText& user) { UserDown(user); }
void TPxPModule::DoJoinedUsersGroup(TPxHttpConnection*, const PxText&, const TPxRecord* info, const PxText& user) {
  UserUp(user, info);
}
void TPxPModule::DoLeftUsersGroup(TPxHttpConnection*, const PxText&, const PxText& user) { UserDown(user); }
void TPxPModule::DoDataFromUser(TPxHttpConnection*, const PxText&, TPxFunctionInfo&) {}
void TPxPModule::DoReceiveStop(TPxHttpConnection*) {}

}  // namespace px
