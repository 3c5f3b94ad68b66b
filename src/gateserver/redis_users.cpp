/*
 * Keeps the cluster's logins in Redis and turns Redis replies into GateUser snapshots. LogIn runs
 * one Lua script, and every way of ending a login runs another, so each change to the user hash,
 * the name set, the HID set and the seen set is atomic. LogIn reports a login it replaced through
 * OnLoginEnded. LogOut ends the login whatever its session count, while SessionGone ends it only
 * when that count reaches zero. Find, Snapshot, HidOnline and Count each read with a single
 * command.
 */
#include "gateserver/redis_users.h"

namespace px::gate {
namespace {

// Set of every logged-in folded name; Count is its SCARD.
constexpr char kUsersKey[] = "px:users";

// KEYS: user, users, hid set, seen. ARGV: name, id, rid, hid, info, folded name.
// Returns {replaced ID or '', stored info, name as first logged in}.
const RedisScript kLogIn(std::string(kLuaNow) + R"(
local old = redis.call('HGET', KEYS[1], 'id')
local replaced = ''
local n = 1
if old and old ~= ARGV[2] then
  replaced = old
elseif old then
  n = tonumber(redis.call('HGET', KEYS[1], 'n') or '0') + 1
end
if not old or replaced ~= '' then
  redis.call('DEL', KEYS[1])
  redis.call('HSET', KEYS[1], 'name', ARGV[1])
end
redis.call('HSET', KEYS[1], 'id', ARGV[2], 'rid', ARGV[3], 'hid', ARGV[4], 'n', n)
if ARGV[5] ~= '' then redis.call('HSET', KEYS[1], 'info', ARGV[5]) end
redis.call('SADD', KEYS[2], ARGV[6])
redis.call('SADD', KEYS[3], ARGV[6])
redis.call('ZADD', KEYS[4], now, ARGV[6])
return {replaced, redis.call('HGET', KEYS[1], 'info') or '', redis.call('HGET', KEYS[1], 'name')}
)");

// Removes the login when its ID is ARGV[1]; with ARGV[3] = '1' only once its last
// session is gone. KEYS: user, users, seen. ARGV: id, folded name, by-session.
const RedisScript kEnd(R"(
if redis.call('HGET', KEYS[1], 'id') ~= ARGV[1] then return 0 end
if ARGV[3] == '1' and redis.call('HINCRBY', KEYS[1], 'n', -1) > 0 then return 0 end
local hid = redis.call('HGET', KEYS[1], 'hid') or ''
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[2])
redis.call('ZREM', KEYS[3], ARGV[2])
redis.call('SREM', 'px:hid:' .. hid, ARGV[2])
return 1
)");

// Scans the flat HGETALL reply (name, value, name, value…) in steps of two; a missing field, or a
// trailing element with no value, gives an empty string.
std::string Field(const RedisReply& hash, const std::string& name) {
  for (std::size_t i = 0; i + 1 < hash.elements.size(); i += 2)
    if (hash.elements[i].str == name)
      return hash.elements[i + 1].str;
  return {};
}

}  // namespace

// Folds each text unit with foldUnit and then encodes it as UTF-8. The result names user keys, HID
// keys and set members, so names that fold alike share one record.
std::string FoldedKey(const PxText& name) {
  PxText folded = name;
  for (auto& c : folded)
    c = foldUnit(c);
  return toUtf8(folded);
}

std::string UserKey(const PxText& login) {
  return "px:u:" + FoldedKey(login);
}

std::shared_ptr<GateUser> RedisUserRegistry::LogIn(const PxText& login,
                                                   const std::string& loginId,
                                                   std::int32_t rid,
                                                   const std::string& hid,
                                                   const std::string& infoCode) {
  // Stored under the folded HID, as the HID's own key, so that End can find the set.
  const std::string foldedHid = FoldedKey(fromUtf8(hid));
  // The same ID logging in again keeps the hash and raises n. A different ID, or no record, wipes
  // the hash first, so no stale field survives, and writes the name. Example: ID A gives n=1, A
  // again gives n=2, then B gives n=1 and returns A as replaced. Info is only overwritten when
  // non-empty, and the login is also stamped as seen now.
  const RedisReply r =
      redis_.Eval(kLogIn, {UserKey(login), kUsersKey, "px:hid:" + foldedHid, kSeenKey},
                  {toUtf8(login), loginId, std::to_string(rid), foldedHid, infoCode, FoldedKey(login)});
  // A reply of any other shape falls back to the caller's name and info, with nothing replaced.
  const std::string replaced = r.elements.size() == 3 ? r.elements[0].str : std::string();
  auto user = std::make_shared<GateUser>(r.elements.size() == 3 ? fromUtf8(r.elements[2].str) : login);
  user->loginId = loginId;
  user->rid = rid;
  user->hid = hid;
  user->infoCode = r.elements.size() == 3 ? r.elements[1].str : infoCode;
  user->sessions = 1;
  // The replaced ID's end is announced on this node, the one whose script replaced it;
  // OnLoginEnded may be unset.
  if (!replaced.empty() && OnLoginEnded)
    OnLoginEnded(user->login, replaced);
  return user;
}

bool RedisUserRegistry::End(const PxText& login, const std::string& loginId) {
  // With by-session "0", the login is removed whenever its ID still matches, whatever n is. The
  // result is false when another ID has replaced it or the record is gone.
  const RedisReply r = redis_.Eval(kEnd, {UserKey(login), kUsersKey, kSeenKey}, {loginId, FoldedKey(login), "0"});
  if (r.integer != 1)
    return false;
  if (OnLoginEnded)
    OnLoginEnded(login, loginId);
  return true;
}

void RedisUserRegistry::LogOut(const std::shared_ptr<GateUser>& user) {
  // The ID is copied under the user's lock and the script runs after the lock is released, so
  // Redis is never called while it is held.
  std::string loginId;
  {
    std::lock_guard ul(user->mu);
    loginId = user->loginId;
    user->active = false;
    user->sessions = 0;
  }
  End(user->login, loginId);
}

void RedisUserRegistry::SessionGone(const std::shared_ptr<GateUser>& user, const std::string& loginId) {
  // With by-session "1", n is only decremented until it reaches zero. Example: with n=2 the first
  // call leaves 1 and returns 0, and the second removes the hash, both set entries and the seen
  // entry. An ID mismatch returns 0 and leaves n untouched.
  const RedisReply r =
      redis_.Eval(kEnd, {UserKey(user->login), kUsersKey, kSeenKey}, {loginId, FoldedKey(user->login), "1"});
  if (r.integer != 1)
    return;
  {
    std::lock_guard ul(user->mu);
    user->active = false;
  }
  if (OnLoginEnded)
    OnLoginEnded(user->login, loginId);
}

std::shared_ptr<GateUser> RedisUserRegistry::Snapshot(const PxText& login, const std::string& loginId) const {
  return FromRecord(redis_.Command({"HGETALL", UserKey(login)}), loginId);
}

std::shared_ptr<GateUser> RedisUserRegistry::FromRecord(const RedisReply& r, const std::string& loginId) {
  // No record gives an empty HGETALL reply and therefore null.
  if (r.elements.empty())
    return nullptr;
  auto user = std::make_shared<GateUser>(fromUtf8(Field(r, "name")));
  user->loginId = Field(r, "id");
  // An empty expected ID, as Find passes, counts any stored login as active.
  user->active = loginId.empty() || user->loginId == loginId;
  // A missing or non-numeric rid or n parses as 0.
  user->rid = static_cast<std::int32_t>(std::strtol(Field(r, "rid").c_str(), nullptr, 10));
  user->hid = Field(r, "hid");
  user->infoCode = Field(r, "info");
  user->sessions = static_cast<int>(std::strtol(Field(r, "n").c_str(), nullptr, 10));
  return user;
}

std::shared_ptr<GateUser> RedisUserRegistry::Find(const PxText& login) const {
  return Snapshot(login, {});
}

bool RedisUserRegistry::HidOnline(const std::string& hid) const {
  // Folded the same way as LogIn's HID key, so the HID matches in any case.
  return redis_.Command({"SCARD", "px:hid:" + FoldedKey(fromUtf8(hid))}).integer > 0;
}

std::size_t RedisUserRegistry::Count() const {
  return static_cast<std::size_t>(redis_.Command({"SCARD", kUsersKey}).integer);
}

}  // namespace px::gate
