// UserRegistry: who is logged in at the gateway, one GateUser per login name.
//
// A user is logged in under one login ID at a time; each of its HTTP sessions
// (a client has two) logs in separately with that ID. A new login with another ID
// replaces the old one, whose sessions are then answered "LOGGED OUT".
// GateUser is also where the relay keeps per-user state: queued items for the
// next "Get", the held "Get" itself, groups and parameters (see README).
//
// Thread rules: the registry has its own lock; each GateUser has `mu` for its
// fields. Lock order: the registry's lock, then a user's; never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "values/text.h"

namespace px::gate {

struct GateUser {
  const PxText login;
  std::mutex mu;
  // Guarded by mu:
  std::string loginId;
  bool active = true;       // false after logout or replacement
  std::int32_t rid = 0;
  std::string hid;
  std::string infoCode;     // last login information record, code text
  int sessions = 0;         // sessions logged in under loginId

  explicit GateUser(PxText name) : login(std::move(name)) {}
};

// Where logins live: in this process (LocalUserRegistry) or shared by every gateway
// node (Redis, redis_users.h). The GateUser a shared registry returns is a snapshot
// taken when the request found its session.
class UserRegistry {
 public:
  virtual ~UserRegistry() = default;

  // Called (no lock held) when a login ends: logout, replacement by another
  // login of the name, or its last session gone. Runs once per ended login, on the
  // node that ended it. Set before use.
  std::function<void(const PxText& login, const std::string& loginId)> OnLoginEnded;

  // Logs a session in. Returns the user record the session keeps.
  virtual std::shared_ptr<GateUser> LogIn(const PxText& login, const std::string& loginId, std::int32_t rid,
                                          const std::string& hid, const std::string& infoCode) = 0;
  // Logs the user out (all its sessions).
  virtual void LogOut(const std::shared_ptr<GateUser>& user) = 0;
  // A session of the user went away (expired or closed).
  virtual void SessionGone(const std::shared_ptr<GateUser>& user, const std::string& loginId) = 0;

  virtual std::shared_ptr<GateUser> Find(const PxText& login) const = 0;
  // True when some login of this HID (any family, any letter case) is active.
  virtual bool HidOnline(const std::string& hid) const = 0;
  virtual std::size_t Count() const = 0;
};

class LocalUserRegistry : public UserRegistry {
 public:
  std::shared_ptr<GateUser> LogIn(const PxText& login, const std::string& loginId, std::int32_t rid,
                                  const std::string& hid, const std::string& infoCode) override;
  void LogOut(const std::shared_ptr<GateUser>& user) override;
  void SessionGone(const std::shared_ptr<GateUser>& user, const std::string& loginId) override;
  std::shared_ptr<GateUser> Find(const PxText& login) const override;
  bool HidOnline(const std::string& hid) const override;
  std::size_t Count() const override;

 private:
  mutable std::mutex mu_;
  std::map<PxText, std::shared_ptr<GateUser>, FoldedLess> users_;
};

}  // namespace px::gate
