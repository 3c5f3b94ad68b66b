// RedisUserRegistry: the logins of every gateway node, kept in Redis.
//
// Keys: "px:u:" + the login name folded to upper case (ASCII), a hash with the name
// as first logged in, the current login ID, RID, HID, login information and the
// number of sessions logged in under that ID; "px:users" (every folded name, for
// Count), "px:hid:" + folded HID (the names logged in with that HID), "px:seen" (a
// sorted set: folded name -> the last time, in Redis's clock, the login was seen
// alive; see RedisSessionTable::Unreachable).
//
// Every change is one Lua script, so a login, a replacement and a logout racing on
// two nodes leave one consistent record, and OnLoginEnded runs once in the cluster:
// on the node whose script ended the login.
//
// The GateUser returned is a snapshot; whether it is still the current login is
// decided again at the next request. Throws RedisError when Redis fails.
#pragma once

#include <memory>

#include "gateserver/redis_link.h"
#include "gateserver/users.h"

namespace px::gate {

class RedisUserRegistry : public UserRegistry {
 public:
  explicit RedisUserRegistry(RedisLink& redis) : redis_(redis) {}

  std::shared_ptr<GateUser> LogIn(const PxText& login,
                                  const std::string& loginId,
                                  std::int32_t rid,
                                  const std::string& hid,
                                  const std::string& infoCode) override;
  void LogOut(const std::shared_ptr<GateUser>& user) override;
  void SessionGone(const std::shared_ptr<GateUser>& user, const std::string& loginId) override;
  std::shared_ptr<GateUser> Find(const PxText& login) const override;
  bool HidOnline(const std::string& hid) const override;
  std::size_t Count() const override;

  // The login's record, or null; not marked active unless its ID is `loginId`.
  std::shared_ptr<GateUser> Snapshot(const PxText& login, const std::string& loginId) const;
  // The same from the record's HGETALL reply.
  static std::shared_ptr<GateUser> FromRecord(const RedisReply& hash, const std::string& loginId);
  // Ends the login when its ID is still `loginId` (true, and OnLoginEnded has run).
  bool End(const PxText& login, const std::string& loginId);

 private:
  RedisLink& redis_;
};

// Key parts shared with the session table.
std::string FoldedKey(const PxText& name);
std::string UserKey(const PxText& login);
inline constexpr char kSeenKey[] = "px:seen";
// Lua prelude: `now`, milliseconds on Redis's clock (one clock for every node).
inline constexpr char kLuaNow[] =
    "local t = redis.call('TIME') local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n";

}  // namespace px::gate
