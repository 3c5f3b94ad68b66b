/*
 * Keeps this process's logins in a map keyed by login name with letter case folded, one shared
 * GateUser per name. LogIn creates or reuses the record, SessionGone counts its sessions down and
 * LogOut drops it. Each method takes the registry lock before any user's lock and calls
 * OnLoginEnded only after both are released.
 */
#include "gateserver/users.h"

namespace px::gate {

std::shared_ptr<GateUser> LocalUserRegistry::LogIn(const PxText& login, const std::string& loginId, std::int32_t rid,
                                              const std::string& hid, const std::string& infoCode) {
  std::shared_ptr<GateUser> user;
  std::string replacedId;
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    // For a new name operator[] leaves an empty slot, which is filled further down.
    auto& slot = users_[login];
    if (slot) {
      std::lock_guard ul(slot->mu);
      // The same active login ID means another session of that login, so the record is reused and
      // only its session count grows.
      if (!slot->active || slot->loginId != loginId) {
        // Another login of the same name: it replaces the old one.
        replaced = slot->active;
        replacedId = slot->loginId;
        slot->active = false;
        slot.reset();
      }
    }
    if (!slot) slot = std::make_shared<GateUser>(login);
    user = slot;
  }
  {
    std::lock_guard ul(user->mu);
    user->loginId = loginId;
    user->active = true;
    user->rid = rid;
    user->hid = hid;
    if (!infoCode.empty()) user->infoCode = infoCode;
    ++user->sessions;
  }
  if (replaced && OnLoginEnded) OnLoginEnded(login, replacedId);
  return user;
}

void LocalUserRegistry::LogOut(const std::shared_ptr<GateUser>& user) {
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(user->login);
    // Erases only if the map still holds this record, so a replaced login's old record cannot
    // remove its successor.
    if (it != users_.end() && it->second == user) users_.erase(it);
  }
  std::string loginId;
  bool wasActive;
  {
    std::lock_guard ul(user->mu);
    wasActive = user->active;
    loginId = user->loginId;
    user->active = false;
    user->sessions = 0;
  }
  if (wasActive && OnLoginEnded) OnLoginEnded(user->login, loginId);
}

void LocalUserRegistry::SessionGone(const std::shared_ptr<GateUser>& user, const std::string& loginId) {
  bool last = false;
  {
    std::lock_guard ul(user->mu);
    if (!user->active || user->loginId != loginId) return;
    // With two sessions, the first gone leaves 1 and the second reaches 0 and logs the user out.
    last = --user->sessions <= 0;
  }
  if (last) LogOut(user);
}

std::shared_ptr<GateUser> LocalUserRegistry::Find(const PxText& login) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(login);
  return it == users_.end() ? nullptr : it->second;
}

bool LocalUserRegistry::HidOnline(const std::string& hid) const {
  std::vector<std::shared_ptr<GateUser>> all;
  {
    std::lock_guard lock(mu_);
    // Records are copied out so that each user's lock is taken after the registry lock is
    // released.
    for (auto& [name, u] : users_) all.push_back(u);
  }
  const PxText wanted = fromUtf8(hid);
  for (auto& u : all) {
    std::lock_guard ul(u->mu);
    if (u->active && equalsFolded(fromUtf8(u->hid), wanted)) return true;
  }
  return false;
}

std::size_t LocalUserRegistry::Count() const {
  std::lock_guard lock(mu_);
  return users_.size();
}

}  // namespace px::gate
