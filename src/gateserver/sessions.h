// Gateway sessions: one per HTTP connection of a client, named by a random ID
// that travels in the query parameter "ID" and comes back in the cookie "ID".
//
// A session holds the encryption state and the login of that connection. It is
// closed by "Logout", and expires when unused for the idle time; a session with a
// request in progress (a held long poll) never expires.
//
// A session that never logged in (only the handshake) is "pending": one address
// may hold a bounded number of them, and they expire after a much shorter idle
// time, so a flood of handshakes cannot fill the table.
//
// Thread rules: the table has its own lock; each session has `mu` guarding its
// fields. Lock order: table, then session, then a user's. Callers never hold a session's lock
// while calling into the user registry or the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateserver/rate_limits.h"
#include "gateserver/session_crypt.h"
#include "gateserver/users.h"

namespace px::gate {

struct GateSession {
  using Clock = std::chrono::steady_clock;
  GateSession(std::string sessionId, int keySize, std::string fromAddress = {})
      : id(std::move(sessionId)), address(std::move(fromAddress)), crypt(keySize) {}

  const std::string id;
  const std::string address;  // of the peer that opened it; may be empty
  std::mutex mu;
  // Guarded by mu:
  ServerCrypt crypt;
  Clock::time_point lastUsed = Clock::now();
  int busy = 0;         // requests in progress
  bool closed = false;  // answered with "-" + ID from now on
  // Names the request read whose answer has not gone out yet; empty when none. Left behind by
  // a node that died (or an answer dropped), it tells that the client's next request may be a
  // retry: that request takes over the name, so a retried Put runs once and a Get hands over
  // again what the lost answer carried.
  std::string answering;
  // The latest request read (its name and a digest of its calls), kept after its answer went
  // out: a node may die, or the connection break, after the answer was sealed, and a client that
  // starts over (RESET or a new handshake) with the same calls is retrying that request.
  std::string latest, latestCalls;
  std::shared_ptr<GateUser> user;  // set while logged in
  std::string loginId;
  std::int32_t rid = 0;
  // Liveness: whether the peer of the connection of the latest request is still there, and
  // since when the sweep has seen it gone.
  std::shared_ptr<const std::atomic<bool>> peer;
  std::optional<Clock::time_point> peerGoneSince;
  std::uint64_t version = 0;  // of the shared record this copy was loaded from
  std::string commitToken;    // names the write of `commitTokenFor`, so a retried write is known
  std::uint64_t commitTokenFor = UINT64_MAX;

  // True while the session's login is the user's current one. Needs mu.
  bool LoggedInLocked() const;
  // Never logged in and still open. Needs mu.
  bool PendingLocked() const { return !user && !closed; }
};

// A session write that another shared step (the router's script) makes first, saving the
// request a round trip: the compare-and-set's keys and arguments.
struct SessionWrite {
  std::vector<std::string> keys, args;
};

// Where sessions live: in this process (LocalSessionTable) or shared by every
// gateway node (Redis, redis_sessions.h). A request works on the GateSession that
// Find or Create returned; with a shared table that is the request's own copy, and
// Commit writes its changes back.
class SessionTable {
 public:
  virtual ~SessionTable() = default;

  // Pending sessions (see above): at most `perAddress` for one address, closed
  // when idle for `idle`. Set before use.
  virtual void SetPendingLimits(std::size_t perAddress, std::chrono::seconds idle) = 0;

  // A new session; null when the table is full or the address holds too many
  // pending sessions.
  virtual std::shared_ptr<GateSession> Create(int keySize, const std::string& address = {}) = 0;
  // The session, marked used now; null when unknown.
  virtual std::shared_ptr<GateSession> Find(const std::string& id) = 0;
  // Stores what the request changed (crypt state, login, closed). False when another
  // request changed the session since it was found (the caller answers as a replay);
  // nothing is written then.
  virtual bool Commit(GateSession& s) = 0;
  // The write Commit would make, for a shared step to carry; nothing when the table is not
  // shared. CommitAnswered takes that step's answer of it and tells whether it was stored.
  virtual std::optional<SessionWrite> PrepareCommit(GateSession&) { return std::nullopt; }
  virtual bool CommitAnswered(GateSession&, long long) { return true; }
  virtual void Remove(const std::string& id) = 0;
  // Removes and returns the sessions idle for longer than the idle time.
  virtual std::vector<std::shared_ptr<GateSession>> Expire(GateSession::Clock::time_point now) = 0;
  virtual std::size_t Count() const = 0;

  // The request being handled came over a connection with this peer (liveness).
  virtual void SetPeer(GateSession& s, std::shared_ptr<const std::atomic<bool>> peer) = 0;
  // Logins whose clients are gone for longer than deadline: every connection their
  // sessions last used was closed (a held long poll is not renewed). Each login is
  // returned once, to one caller, so its end is run once.
  virtual std::vector<std::shared_ptr<GateUser>> Unreachable(GateSession::Clock::time_point now,
                                                             std::chrono::milliseconds deadline) = 0;
};

// Claims a request for this node: writes its session's state once the body is decrypted. Of
// two nodes reading the same body, the one whose claim loses runs none of its calls. The first
// shared step of the request may carry the claim (Take, then Answered); otherwise, or when that
// step's answer was lost, Ensure makes it alone. Calls of one request run one after another, so
// one thread at a time uses it.
class RequestClaim {
 public:
  RequestClaim(SessionTable& table, std::shared_ptr<GateSession> session)
      : table_(table), session_(std::move(session)) {}

  // The write for a shared step to carry: once, and only while the claim is open.
  std::optional<SessionWrite> Take();
  // That step's answer of the write; false when the claim lost.
  bool Answered(long long result);
  // True once the claim is made and won; makes it when still open (or its answer unknown).
  // Throws when the shared table fails.
  bool Ensure();
  bool Lost() const { return state_ == State::Lost; }
  bool Open() const { return state_ == State::Open; }

 private:
  enum class State { Open, Carried, Won, Lost };
  SessionTable& table_;
  std::shared_ptr<GateSession> session_;
  // Atomic: a held Get's later step on the router's thread may look at it.
  std::atomic<State> state_{State::Open};
};

// The single-process table.
class LocalSessionTable : public SessionTable {
 public:
  LocalSessionTable(std::size_t maxSessions, std::chrono::seconds idle) : max_(maxSessions), idle_(idle) {}

  void SetPendingLimits(std::size_t perAddress, std::chrono::seconds idle) override;
  std::shared_ptr<GateSession> Create(int keySize, const std::string& address = {}) override;
  std::shared_ptr<GateSession> Find(const std::string& id) override;
  bool Commit(GateSession&) override { return true; }  // the found object is the session itself
  void Remove(const std::string& id) override;
  std::vector<std::shared_ptr<GateSession>> Expire(GateSession::Clock::time_point now) override;
  std::size_t Count() const override;
  void SetPeer(GateSession& s, std::shared_ptr<const std::atomic<bool>> peer) override;
  std::vector<std::shared_ptr<GateUser>> Unreachable(GateSession::Clock::time_point now,
                                                     std::chrono::milliseconds deadline) override;

 private:
  mutable std::mutex mu_;
  std::size_t max_;
  std::chrono::seconds idle_;
  std::unordered_map<std::string, std::shared_ptr<GateSession>> sessions_;

  bool PendingAllowed(const std::string& address);               // needs mu_
  bool StillPending(const std::weak_ptr<GateSession>& w) const;  // needs mu_
  void DropIdlePending(GateSession::Clock::time_point now);      // needs mu_
  std::size_t pendingPerAddress_ = SIZE_MAX;
  std::chrono::seconds pendingIdle_{std::chrono::hours(24)};
  std::unordered_map<std::string, std::vector<std::weak_ptr<GateSession>>> pending_;  // by address
  GateSession::Clock::time_point nextFullPurge_{};
  LimitLog pendingLog_{"pending sessions per address reached, new sessions refused"};
  LimitLog fullLog_{"session table full, new sessions refused"};
};

// A new random session ID (32 hex digits).
std::string NewSessionId();

}  // namespace px::gate
