/*
 * Keeps two records keyed by user under one mutex: a count of reasons to know each user, and a
 * copy of its latest information. Up raises the count and may replace the information. When Down
 * finds a count of one or less, it removes both entries. Info hands out a fresh copy, so callers
 * never hold a stored record.
 */
#include "gateway/remote_users.h"

namespace px {

void TPxRemoteUsers::setInfoLocked(const PxText& user, const TPxRecord* info) {
  FInfos.SetObject(user, nullptr);  // a stored record is replaced, not merged
  if (info) FInfos.SetObjectCopy(user, info);
}

void TPxRemoteUsers::Up(const PxText& user, const TPxRecord* info) {
  std::lock_guard lock(FMu);
  FCounts.setAsInteger(user, FCounts.asInteger(user) + 1);
  if (info) setInfoLocked(user, info);
}

void TPxRemoteUsers::Down(const PxText& user) {
  std::lock_guard lock(FMu);
  const int n = FCounts.asInteger(user) - 1;
  if (n > 0) {
    FCounts.setAsInteger(user, n);
  } else {
    FCounts.SetObject(user, nullptr);
    FInfos.SetObject(user, nullptr);
  }
}

void TPxRemoteUsers::SetInfo(const PxText& user, const TPxRecord* info) {
  std::lock_guard lock(FMu);
  setInfoLocked(user, info);
}

std::unique_ptr<TPxRecord> TPxRemoteUsers::Info(const PxText& user) const {
  // Allocated before locking, so the lock is held only for the copy.
  auto out = std::make_unique<TPxRecord>();
  std::lock_guard lock(FMu);
  // With no record stored under user, the cast gives null and the empty record is returned.
  if (auto* r = dynamic_cast<const TPxRecord*>(FInfos.GetObject(user))) out->CopyFrom(*r);
  return out;
}

int TPxRemoteUsers::Count(const PxText& user) const {
  std::lock_guard lock(FMu);
  return FCounts.asInteger(user);
}

void TPxRemoteUsers::Clear() {
  std::lock_guard lock(FMu);
  FInfos.Clear();
  FCounts.Clear();
}

}  // namespace px
