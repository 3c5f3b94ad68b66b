#include "gateway/gate_client.h"

namespace px {

namespace {
PxText Trim(const PxText& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
  return s.substr(b, e - b);
}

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

void TAbsGateClient::UnregisterModule(TPxPModule* m) {
  std::lock_guard lock(FModulesMu);
  FModules.Remove(m);
}

std::vector<TPxPModule*> TAbsGateClient::ModuleSnapshot() const {
  std::lock_guard lock(FModulesMu);
  return FModules.Items();
}

void TAbsGateClient::Log(const char* tag, const std::string& text) {
  if (OnLog) OnLog(std::string(tag) + ": " + text);
}

void TAbsGateClient::RunPumping(const std::function<void()>& fn) {
  if (!FEventSync || !FEventSync->onMainThread()) return fn();
  std::atomic<bool> done{false};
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
      FEventSync->call([&] {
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
