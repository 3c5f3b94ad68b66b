// Gateway sessions: one per HTTP connection of a client, named by a random ID
// that travels in the query parameter "ID" and comes back in the cookie "ID".
//
// A session holds the encryption state and the login of that connection. It is
// closed by "Logout", and expires when unused for the idle time; a session with a
// request in progress (a held long poll) never expires.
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

#include "gateserver/session_crypt.h"
#include "gateserver/users.h"

namespace px::gate {

struct GateSession {
  using Clock = std::chrono::steady_clock;
  GateSession(std::string sessionId, int keySize) : id(std::move(sessionId)), crypt(keySize) {}

  const std::string id;
  std::mutex mu;
  // Guarded by mu:
  ServerCrypt crypt;
  Clock::time_point lastUsed = Clock::now();
  int busy = 0;                        // requests in progress
  bool closed = false;                 // answered with "-" + ID from now on
  std::shared_ptr<GateUser> user;      // set while logged in
  std::string loginId;
  std::int32_t rid = 0;
  // Liveness: whether the peer of the connection of the latest request is still there, and
  // since when the sweep has seen it gone.
  std::shared_ptr<const std::atomic<bool>> peer;
  std::optional<Clock::time_point> peerGoneSince;

  // True while the session's login is the user's current one. Needs mu.
  bool LoggedInLocked() const;
};

class SessionTable {
 public:
  SessionTable(std::size_t maxSessions, std::chrono::seconds idle) : max_(maxSessions), idle_(idle) {}

  // A new session; null when the table is full.
  std::shared_ptr<GateSession> Create(int keySize);
  // The session, marked used now; null when unknown.
  std::shared_ptr<GateSession> Find(const std::string& id);
  void Remove(const std::string& id);
  // Removes and returns the sessions idle for longer than the idle time.
  std::vector<std::shared_ptr<GateSession>> Expire(GateSession::Clock::time_point now);
  std::size_t Count() const;

  // The request being handled came over a connection with this peer (liveness).
  static void SetPeer(GateSession& s, std::shared_ptr<const std::atomic<bool>> peer);
  // Logins every session of which has had its peer gone for longer than deadline: the
  // client died without logging out (a held long poll is not renewed).
  std::vector<std::shared_ptr<GateUser>> Unreachable(GateSession::Clock::time_point now,
                                                     std::chrono::milliseconds deadline);

 private:
  mutable std::mutex mu_;
  std::size_t max_;
  std::chrono::seconds idle_;
  std::unordered_map<std::string, std::shared_ptr<GateSession>> sessions_;
};

}  // namespace px::gate
