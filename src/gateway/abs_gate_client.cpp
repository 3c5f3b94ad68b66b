/*
 * Holds the client's shared machinery: registered modules, the allow and super-user lists kept as
 * gateway parameters, the remote-user table and event dispatch to the main thread. Each module
 * iteration goes through a snapshot that records a ticket and its thread, so UnregisterModule can
 * wait until no earlier snapshot on another thread can still reach the removed module. Threads
 * parked in CallEvent are excused when the main thread unregisters, because they are waiting for
 * it.
 */
#include "gateway/gate_client.h"

#include <chrono>

namespace px {

namespace {
PxText Trim(const PxText& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
  return s.substr(b, e - b);
}

// Names are trimmed and blank ones dropped, so {" Bob", "Bob", ""} gives a single entry.
TPxUserList ToList(const std::vector<PxText>& names) {
  TPxUserList out;
  for (const PxText& n : names) {
    PxText t = Trim(n);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

// Non-null field names of a record parameter.
TPxUserList NamesOf(const TPxRecord& params, PxTextView field) {
  TPxUserList out;
  // A parameter that is missing or is not a record yields an empty list.
  if (const auto* r = dynamic_cast<const TPxRecord*>(params.GetObject(field))) {
    for (int i = 0; i < r->FieldCount(); ++i) {
      if (r->FieldValue(i) && !Trim(r->FieldName(i)).empty()) out.insert(Trim(r->FieldName(i)));
    }
  }
  return out;
}
}  // namespace

TAbsGateClient::TAbsGateClient() = default;

TAbsGateClient::~TAbsGateClient() { DetachModules(); }

void TAbsGateClient::DetachModules() {
  for (TPxPModule* m : ModuleSnapshot()) m->setClient(nullptr);
}

void TAbsGateClient::RegisterModule(TPxPModule* m) {
  std::lock_guard lock(FModulesMu);
  FModules.Add(m);
}

// Blocks after removal until every snapshot another thread took earlier is gone, so no iteration
// can still call the module once this returns.
void TAbsGateClient::UnregisterModule(TPxPModule* m) {
  const auto me = std::this_thread::get_id();
  // The main thread runs the events parked snapshots wait for, so it must not wait for them.
  const bool onMain = FEventSync && FEventSync->onMainThread();
  std::unique_lock lock(FModulesMu);
  FModules.Remove(m);
  // Snapshots with a ticket from here on copied the list without m, so they need no waiting.
  const std::uint64_t takenBefore = FNextSnapshot;
  auto othersMayReachIt = [&] {
    for (const auto& [ticket, holder] : FSnapshots) {
      if (ticket >= takenBefore) break;
      // The caller's own snapshots never block it. On the main thread, a snapshot whose thread is
      // parked in CallEvent is itself waiting for the main thread, and waiting for it would
      // deadlock.
      if (holder.thread != me && !(onMain && holder.parked > 0)) return true;
    }
    return false;
  };
  while (othersMayReachIt()) {
    if (!onMain) {
      FModulesCv.wait(lock);
      continue;
    }
    // A worker may be waiting for the main thread outside CallEvent: let it through.
    lock.unlock();
    // The main thread runs queued events with the lock released, then waits at most 1 ms before
    // checking again, so parked work keeps moving.
    FEventSync->process();
    lock.lock();
    FModulesCv.wait_for(lock, std::chrono::milliseconds(1));
  }
}

// Counts, for each snapshot the calling thread holds, how deeply that thread is waiting on the
// main thread; delta is +1 on entry and -1 on leaving.
void TAbsGateClient::ParkSnapshots(int delta) const {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lock(FModulesMu);
    for (auto& [ticket, holder] : FSnapshots) {
      if (holder.thread == me) holder.parked += delta;
    }
  }
  FModulesCv.notify_all();
}

TAbsGateClient::TModuleSnapshot::TModuleSnapshot(const TAbsGateClient& owner) : FOwner(owner) {
  std::lock_guard lock(owner.FModulesMu);
  // Tickets grow by one per snapshot, so comparing a ticket with FNextSnapshot tells whether the
  // snapshot is older than a removal.
  FTicket = owner.FNextSnapshot++;
  owner.FSnapshots[FTicket] = {std::this_thread::get_id(), 0};
  FItems = owner.FModules.Items();
}

TAbsGateClient::TModuleSnapshot::~TModuleSnapshot() {
  {
    std::lock_guard lock(FOwner.FModulesMu);
    FOwner.FSnapshots.erase(FTicket);
  }
  FOwner.FModulesCv.notify_all();
}

// Skips items removed since the snapshot. With FItems {A, B, C} and B removed, SkipGone(1) returns
// 2; it returns FItems.size() when none are left.
std::size_t TAbsGateClient::TModuleSnapshot::SkipGone(std::size_t i) const {
  std::lock_guard lock(FOwner.FModulesMu);
  while (i < FItems.size() && !FOwner.FModules.Contains(FItems[i])) ++i;
  return i;
}

void TAbsGateClient::Log(const char* tag, const std::string& text) {
  if (OnLog) OnLog(std::string(tag) + ": " + text);
}

void TAbsGateClient::RunPumping(const std::function<void()>& fn) {
  if (!FEventSync || !FEventSync->onMainThread()) return fn();
  std::atomic<bool> done{false};
  // On the main thread, fn runs on a helper while this thread keeps processing events, so fn may
  // wait for work that needs the main thread. The lambda captures by reference, which is why join
  // comes before returning.
  std::thread helper([&] {
    fn();
    done = true;
  });
  while (!done) {
    FEventSync->process();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  helper.join();
}

void TAbsGateClient::CallEvent(TPxHttpConnection*, const std::function<void()>& fn) {
  if (FDestroying || FQuiet > 0) return;
  try {
    if (FAutoSyncEvents && FEventSync && !FEventSync->onMainThread()) {
      // Marks this thread's snapshots as parked while the main-thread call runs; Unpark undoes
      // this even when call throws.
      ParkSnapshots(+1);
      struct Unpark {
        const TAbsGateClient& c;
        ~Unpark() { c.ParkSnapshots(-1); }
      } unpark{*this};
      FEventSync->call([&] {
        // Checked again on the main thread, because the client may have begun destroying or gone
        // quiet while the call was queued.
        if (!FDestroying && FQuiet == 0) fn();
      });
    } else {
      fn();
    }
  } catch (...) {
    // An application callback must not take a connection's worker down.
  }
}

// ---------------------------------------------------------------- user lists

bool TAbsGateClient::GRestrictAccess() const {
  std::lock_guard lock(FListMu);
  return FGRestrictAccess;
}

void TAbsGateClient::setGRestrictAccess(bool v) {
  {
    std::lock_guard lock(FListMu);
    if (FGRestrictAccess == v) return;
    FGRestrictAccess = v;
  }
  // Values loaded from the gateway's parameters are not written back while FLoading is set.
  if (FGwStoreParams && !FLoading) {
    auto value = std::make_unique<TPxValue>();
    value->setAsBoolean(v);
    ParamSet(nullptr, u"RestrictAccess", std::move(value));
  }
}

TPxUserList TAbsGateClient::GUsers() const {
  std::lock_guard lock(FListMu);
  return FGUsers;
}

TPxUserList TAbsGateClient::GSuperUsers() const {
  std::lock_guard lock(FListMu);
  return FGSuperUsers;
}

void TAbsGateClient::setGUsers(const std::vector<PxText>& names) {
  TPxUserList before, after = ToList(names);
  {
    std::lock_guard lock(FListMu);
    before = std::exchange(FGUsers, after);
  }
  StoreListChange(u"AllowUsers", before, after);
}

void TAbsGateClient::setGSuperUsers(const std::vector<PxText>& names) {
  TPxUserList before, after = ToList(names);
  {
    std::lock_guard lock(FListMu);
    before = std::exchange(FGSuperUsers, after);
  }
  StoreListChange(u"SuperUsers", before, after);
}

// Sends only the difference. With before {A, B} and after {B, C}, C goes as User.Add with true and
// A as User.Del with false; B sends nothing.
void TAbsGateClient::StoreListChange(const PxText& param, const TPxUserList& before, const TPxUserList& after) {
  if (!FGwStoreParams || FLoading) return;
  for (const PxText& n : after) {
    if (before.count(n)) continue;
    auto v = std::make_unique<TPxValue>();
    v->NewRecord()->setAsBoolean(n, true);
    ParamAdd(nullptr, param, std::move(v));
  }
  for (const PxText& n : before) {
    if (after.count(n)) continue;
    auto v = std::make_unique<TPxValue>();
    v->NewRecord()->setAsBoolean(n, false);
    ParamDel(nullptr, param, std::move(v));
  }
}

void TAbsGateClient::LoadUserLists(const TPxRecord& params) {
  bool restrict = false;
  try {
    // If asBoolean throws, access stays unrestricted.
    restrict = params.asBoolean(u"RestrictAccess");
  } catch (const std::exception&) {
  }
  std::lock_guard lock(FListMu);
  FGRestrictAccess = restrict;
  FGUsers = NamesOf(params, u"AllowUsers");
  FGSuperUsers = NamesOf(params, u"SuperUsers");
}

bool TAbsGateClient::IsUser(const PxText& name) const {
  std::lock_guard lock(FListMu);
  // With access unrestricted every name is a user; otherwise the trimmed name must be in the allow
  // list.
  return !FGRestrictAccess || FGUsers.count(Trim(name)) > 0;
}

bool TAbsGateClient::IsSuperUser(const PxText& name) const {
  std::lock_guard lock(FListMu);
  return FGSuperUsers.count(Trim(name)) > 0;
}

// ---------------------------------------------------------------- remote users

void TAbsGateClient::ClearRemoteUsers() { FRemoteUsers.Clear(); }
void TAbsGateClient::UserUp(const PxText& user, const TPxRecord* info) { FRemoteUsers.Up(user, info); }
void TAbsGateClient::UserDown(const PxText& user) { FRemoteUsers.Down(user); }
std::unique_ptr<TPxRecord> TAbsGateClient::GetRemoteUserInfo(const PxText& user) const { return FRemoteUsers.Info(user); }
int TAbsGateClient::RemoteUserCount(const PxText& user) const { return FRemoteUsers.Count(user); }

}  // namespace px
