#include "gateserver/redis_sessions.h"

#include "gateserver/log.h"

namespace px::gate {

// K: session, sessions, pending of its address, its user, seen. A: version, crypt, login, login ID,
// RID, closed, ttl ms, id, folded login, commit token, answering, latest request ("NAME DIGEST").
// The new version, or -1 when the record moved on (or expired) since it was loaded. A commit sent
// again after its reply was lost finds its own token and is not refused.
const char kCommitSessionLua[] = R"(
local function commitSession(K, A)
  local t = redis.call('TIME')
  local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  local s = redis.call('HMGET', K[1], 'v', 'tok', 'login')
  local v = s[1]
  if v and v ~= A[1] and s[2] == A[10] then return tonumber(v) end
  if not v or v ~= A[1] then return -1 end
  local nv = tonumber(v) + 1
  redis.call('HSET', K[1], 'v', nv, 'crypt', A[2], 'login', A[3], 'lid', A[4], 'rid', A[5],
             'closed', A[6], 'tok', A[10], 'uf', A[9], 'ans', A[11], 'last', A[12])
  redis.call('PEXPIRE', K[1], A[7])
  redis.call('ZADD', K[2], now + tonumber(A[7]), A[8])
  if A[3] ~= '' then
    -- A session leaves its address's pending ones with its first login; later commits need not.
    if not s[3] or s[3] == '' then redis.call('ZREM', K[3], A[8]) end
    if redis.call('HGET', K[4], 'id') == A[4] then redis.call('ZADD', K[5], 'XX', now, A[9]) end
  end
  return nv
end
)";

namespace {

constexpr char kSessionsKey[] = "px:sessions";
// Logins claimed per liveness pass; the rest wait for the next pass.
constexpr int kClaimsPerPass = 100;

std::string SessionKey(const std::string& id) {
  return "px:s:" + id;
}
std::string PendingKey(const std::string& address) {
  return "px:pend:" + address;
}

// KEYS: session, sessions, pending of the address. ARGV: crypt, address, max sessions,
// pending per address, ttl ms, id. 0 created, 1 cluster full, 2 address full, 3 ID taken.
const RedisScript kCreate(std::string(kLuaNow) + R"(
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[3]) then return 1 end
if ARGV[2] ~= '' then
  redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
  if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[4]) then return 2 end
end
if redis.call('EXISTS', KEYS[1]) == 1 then return 3 end
redis.call('HSET', KEYS[1], 'crypt', ARGV[1], 'v', 0, 'addr', ARGV[2], 'closed', 0)
redis.call('PEXPIRE', KEYS[1], ARGV[5])
redis.call('ZADD', KEYS[2], now + tonumber(ARGV[5]), ARGV[6])
if ARGV[2] ~= '' then
  redis.call('ZADD', KEYS[3], now + tonumber(ARGV[5]), ARGV[6])
  redis.call('PEXPIRE', KEYS[3], ARGV[5])
end
return 0
)");

// Loading and committing a session, once per request: functions loaded once per Redis.
// load_session, KEYS: session. {session fields, fields of the record of its login, folded in
// 'uf'}: one round trip for every request. commit_session: see kCommitSessionLua.
const RedisLibrary& SessionLibrary() {
  static const RedisLibrary library("px_sessions", std::string(kCommitSessionLua) + R"(
register('load_session', function(keys, args)
  local s = redis.call('HGETALL', keys[1])
  local uf
  for i = 1, #s, 2 do
    if s[i] == 'uf' then uf = s[i + 1] end
  end
  if not uf or uf == '' then return {s, {}} end
  return {s, redis.call('HGETALL', 'px:u:' .. uf)}
end)
register('commit_session', function(keys, args) return commitSession(keys, args) end)
)");
  return library;
}

// KEYS: session, sessions.
const RedisScript kRemove(R"(
local a = redis.call('HGET', KEYS[1], 'addr')
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
if a and a ~= '' then redis.call('ZREM', 'px:pend:' .. a, ARGV[1]) end
return 1
)");

// KEYS: sessions. ARGV: ttl ms, then the IDs of sessions held here.
const RedisScript kRenew(std::string(kLuaNow) + R"(
for i = 2, #ARGV do
  if redis.call('PEXPIRE', 'px:s:' .. ARGV[i], ARGV[1]) == 1 then
    redis.call('ZADD', KEYS[1], 'XX', now + tonumber(ARGV[1]), ARGV[i])
  end
end
return 1
)");

// KEYS: sessions.
const RedisScript kCount(std::string(kLuaNow) + R"(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
return redis.call('ZCARD', KEYS[1])
)");

// KEYS: seen. ARGV: deadline ms, claims, then the folded names alive here. Marks those
// seen, then takes the logins unseen for longer than the deadline: {folded, name, ID}...
const RedisScript kLiveness(std::string(kLuaNow) + R"(
for i = 3, #ARGV do redis.call('ZADD', KEYS[1], 'XX', now, ARGV[i]) end
local stale = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now - tonumber(ARGV[1]), 'LIMIT', 0, tonumber(ARGV[2]))
local out = {}
for _, f in ipairs(stale) do
  redis.call('ZREM', KEYS[1], f)
  local u = redis.call('HMGET', 'px:u:' .. f, 'name', 'id')
  if u[2] then
    table.insert(out, f)
    table.insert(out, u[1] or f)
    table.insert(out, u[2])
  end
end
return out
)");

std::string Field(const RedisReply& hash, const std::string& name) {
  for (std::size_t i = 0; i + 1 < hash.elements.size(); i += 2)
    if (hash.elements[i].str == name)
      return hash.elements[i + 1].str;
  return {};
}

}  // namespace

RedisSessionTable::RedisSessionTable(RedisLink& redis,
                                     RedisUserRegistry& users,
                                     std::size_t maxSessions,
                                     std::chrono::seconds idle,
                                     int keySize)
    : redis_(redis), users_(users), max_(maxSessions), idle_(idle), keySize_(keySize) {}

void RedisSessionTable::SetPendingLimits(std::size_t perAddress, std::chrono::seconds idle) {
  std::lock_guard lock(mu_);
  pendingPerAddress_ = perAddress;
  pendingIdle_ = idle;
}

std::chrono::milliseconds RedisSessionTable::TtlOf(const GateSession& s) const {
  return s.user ? idle_ : std::min<std::chrono::milliseconds>(idle_, pendingIdle_);
}

std::shared_ptr<GateSession> RedisSessionTable::Create(int keySize, const std::string& address) {
  std::size_t perAddress;
  {
    std::lock_guard lock(mu_);
    perAddress = pendingPerAddress_;
  }
  for (;;) {
    auto s = std::make_shared<GateSession>(NewSessionId(), keySize, address);
    const auto ttl = TtlOf(*s);
    const RedisReply r = redis_.Eval(kCreate, {SessionKey(s->id), kSessionsKey, PendingKey(address)},
                                     {s->crypt.Save(), address, std::to_string(max_), std::to_string(perAddress),
                                      std::to_string(ttl.count()), s->id});
    if (r.integer == 3)
      continue;
    if (r.integer == 1)
      fullLog_.Hit();
    if (r.integer == 2)
      pendingLog_.Hit(address);
    if (r.integer != 0)
      return nullptr;
    std::lock_guard lock(mu_);
    served_[s->id].request = s;
    return s;
  }
}

std::shared_ptr<GateSession> RedisSessionTable::Find(const std::string& id) {
  const RedisReply both = redis_.Call(SessionLibrary(), "load_session", {SessionKey(id)}, {});
  if (both.elements.size() != 2 || both.elements[0].elements.empty())
    return nullptr;
  const RedisReply& r = both.elements[0];
  auto s = std::make_shared<GateSession>(id, keySize_, Field(r, "addr"));
  if (!s->crypt.Load(Field(r, "crypt"))) {
    LogLine("error: session " + id + " has an unreadable shared record, dropped");
    Remove(id);
    return nullptr;
  }
  s->version = std::strtoull(Field(r, "v").c_str(), nullptr, 10);
  s->closed = Field(r, "closed") == "1";
  s->answering = Field(r, "ans");
  if (const std::string last = Field(r, "last"); last.find(' ') != std::string::npos) {
    s->latest = last.substr(0, last.find(' '));
    s->latestCalls = last.substr(last.find(' ') + 1);
  }
  s->rid = static_cast<std::int32_t>(std::strtol(Field(r, "rid").c_str(), nullptr, 10));
  s->loginId = Field(r, "lid");
  if (const std::string login = Field(r, "login"); !login.empty()) {
    // An older node's commit leaves "uf" as it was: then the login is looked up apart.
    s->user = Field(r, "uf") == FoldedKey(fromUtf8(login)) ? RedisUserRegistry::FromRecord(both.elements[1], s->loginId)
                                                           : users_.Snapshot(fromUtf8(login), s->loginId);
    if (!s->user) {
      // Its login ended meanwhile: the session is answered "LOGGED OUT".
      s->user = std::make_shared<GateUser>(fromUtf8(login));
      s->user->loginId = s->loginId;
      s->user->active = false;
    }
  }
  std::lock_guard lock(mu_);
  served_[id].request = s;
  return s;
}

std::optional<SessionWrite> RedisSessionTable::PrepareCommit(GateSession& s) {
  std::lock_guard sl(s.mu);
  if (s.commitTokenFor != s.version) {
    s.commitToken = NewSessionId();
    s.commitTokenFor = s.version;
  }
  const PxText login = s.user ? s.user->login : PxText();
  SessionWrite w;
  w.keys = {SessionKey(s.id), kSessionsKey, PendingKey(s.address), UserKey(login), kSeenKey};
  w.args = {std::to_string(s.version),
            s.crypt.Save(),
            toUtf8(login),
            s.loginId,
            std::to_string(s.rid),
            s.closed ? "1" : "0",
            std::to_string(TtlOf(s).count()),
            s.id,
            FoldedKey(login),
            s.commitToken,
            s.answering,
            s.latest + ' ' + s.latestCalls};
  return w;
}

bool RedisSessionTable::CommitAnswered(GateSession& s, long long result) {
  if (result < 0)
    return false;
  std::string folded;
  {
    std::lock_guard sl(s.mu);
    s.version = static_cast<std::uint64_t>(result);
    folded = FoldedKey(s.user ? s.user->login : PxText());
  }
  std::lock_guard lock(mu_);
  served_[s.id].login = folded;
  return true;
}

bool RedisSessionTable::Commit(GateSession& s) {
  const SessionWrite w = *PrepareCommit(s);
  return CommitAnswered(s, redis_.Call(SessionLibrary(), "commit_session", w.keys, w.args).integer);
}

void RedisSessionTable::Remove(const std::string& id) {
  redis_.Eval(kRemove, {SessionKey(id), kSessionsKey}, {id});
  std::lock_guard lock(mu_);
  served_.erase(id);
}

std::vector<std::shared_ptr<GateSession>> RedisSessionTable::Expire(GateSession::Clock::time_point) {
  std::vector<std::string> args{std::to_string(std::chrono::milliseconds(idle_).count())};
  {
    std::lock_guard lock(mu_);
    for (auto& [id, served] : served_) {
      auto s = served.request.lock();
      if (!s)
        continue;
      std::lock_guard sl(s->mu);
      if (s->busy > 0)
        args.push_back(id);
    }
  }
  if (args.size() > 1)
    redis_.Eval(kRenew, {kSessionsKey}, args);
  return {};
}

std::size_t RedisSessionTable::Count() const {
  return static_cast<std::size_t>(redis_.Eval(kCount, {kSessionsKey}, {}).integer);
}

void RedisSessionTable::SetPeer(GateSession& s, std::shared_ptr<const std::atomic<bool>> peer) {
  if (!peer)
    return;
  std::lock_guard lock(mu_);
  served_[s.id].peer = std::move(peer);
}

std::vector<std::shared_ptr<GateUser>> RedisSessionTable::Unreachable(GateSession::Clock::time_point,
                                                                      std::chrono::milliseconds deadline) {
  std::vector<std::string> args{std::to_string(deadline.count()), std::to_string(kClaimsPerPass)};
  {
    std::lock_guard lock(mu_);
    for (auto it = served_.begin(); it != served_.end();) {
      const bool open = it->second.peer && it->second.peer->load();
      const bool inProgress = !it->second.request.expired();
      if (open && !it->second.login.empty())
        args.push_back(it->second.login);
      // Once its connection closed this node has nothing more to say about the session.
      it = open || inProgress ? std::next(it) : served_.erase(it);
    }
  }
  const RedisReply r = redis_.Eval(kLiveness, {kSeenKey}, args);
  std::vector<std::shared_ptr<GateUser>> out;
  for (std::size_t i = 0; i + 2 < r.elements.size(); i += 3) {
    auto user = std::make_shared<GateUser>(fromUtf8(r.elements[i + 1].str));
    user->loginId = r.elements[i + 2].str;
    out.push_back(std::move(user));
  }
  return out;
}

}  // namespace px::gate
