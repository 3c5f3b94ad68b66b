// RedisSessionTable: sessions shared by every gateway node, so that each request of
// a client may reach any node.
//
// Record "px:s:" + ID, a hash: the saved ServerCrypt ("crypt"), a version ("v"),
// the login name and ID, RID, "closed" and the address that opened it. Its TTL is
// the idle time (the pending idle time before a login), renewed by every request
// and, while a request of it is held here (a long poll), by this node's sweep.
// "px:sessions" (ID -> expiry) bounds the sessions of the whole cluster;
// "px:pend:" + address (ID -> expiry) bounds the pending sessions of one address
// across the cluster.
//
// A request loads the record in Find and writes it back in Commit with a
// compare-and-set on the version: of two nodes using one session at once (a replay
// or a confused client) only one commits; the other changes nothing.
//
// Liveness: this node knows the connections the requests it served came over. In
// Unreachable it marks the logins with a connection still open here as seen (held
// Gets included), then claims the logins nobody marked for longer than the deadline
// (an atomic take from "px:seen"), so a login is ended once in the cluster, also
// when the node that held its Get died.
//
// Threads: every method may be called from any thread. Throws RedisError when Redis
// fails (the protocol answers 503).
#pragma once

#include <map>
#include <mutex>

#include "gateserver/redis_link.h"
#include "gateserver/redis_users.h"
#include "gateserver/sessions.h"

namespace px::gate {

// Lua: defines `commitSession(K, A)`, the compare-and-set of Commit on the keys and arguments
// of a SessionWrite, returning the new version or -1; another script can thus make it first.
extern const char kCommitSessionLua[];

class RedisSessionTable : public SessionTable {
 public:
  RedisSessionTable(RedisLink& redis,
                    RedisUserRegistry& users,
                    std::size_t maxSessions,
                    std::chrono::seconds idle,
                    int keySize);

  void SetPendingLimits(std::size_t perAddress, std::chrono::seconds idle) override;
  std::shared_ptr<GateSession> Create(int keySize, const std::string& address = {}) override;
  std::shared_ptr<GateSession> Find(const std::string& id) override;
  bool Commit(GateSession& s) override;
  std::optional<SessionWrite> PrepareCommit(GateSession& s) override;
  bool CommitAnswered(GateSession& s, long long result) override;
  void Remove(const std::string& id) override;
  // Renews the records of the sessions with a request held here; the rest expire in
  // Redis by themselves (their logins end through Unreachable), so nothing is returned.
  std::vector<std::shared_ptr<GateSession>> Expire(GateSession::Clock::time_point now) override;
  // Sessions of the whole cluster.
  std::size_t Count() const override;
  void SetPeer(GateSession& s, std::shared_ptr<const std::atomic<bool>> peer) override;
  std::vector<std::shared_ptr<GateUser>> Unreachable(GateSession::Clock::time_point now,
                                                     std::chrono::milliseconds deadline) override;

 private:
  // A session this node served: the connection of its latest request here.
  struct Served {
    std::shared_ptr<const std::atomic<bool>> peer;
    std::weak_ptr<GateSession> request;  // the copy of a request in progress
    std::string login;                   // folded login name; empty before login
  };

  std::chrono::milliseconds TtlOf(const GateSession& s) const;

  RedisLink& redis_;
  RedisUserRegistry& users_;
  const std::size_t max_;
  const std::chrono::seconds idle_;
  const int keySize_;
  std::size_t pendingPerAddress_ = SIZE_MAX;
  std::chrono::seconds pendingIdle_{std::chrono::hours(24)};

  std::mutex mu_;
  std::map<std::string, Served> served_;  // by session ID
  LimitLog pendingLog_{"pending sessions per address reached, new sessions refused"};
  LimitLog fullLog_{"session table full, new sessions refused"};
};

}  // namespace px::gate
