/*
 * Implements the single-process session table and the claim that commits a request's session
 * state. LocalSessionTable maps IDs to shared sessions under its own mutex and takes each
 * session's mutex inside it. It also keeps, per address, weak pointers to sessions still pending,
 * so Create can cap handshakes from one address. Expire and DropIdlePending evict idle sessions,
 * and Unreachable collects logins whose sessions' peers have all been gone past a deadline.
 * RequestClaim moves from Open to Carried, Won or Lost through the table's PrepareCommit,
 * CommitAnswered and Commit.
 */
#include "gateserver/sessions.h"

#include <map>

#include "rpc/random_bytes.h"

namespace px::gate {

// Takes the user's lock while the caller holds the session's, keeping the table, session, user
// order. A login replaced by a newer one no longer counts as logged in.
bool GateSession::LoggedInLocked() const {
  if (!user)
    return false;
  std::lock_guard ul(user->mu);
  return user->active && user->loginId == loginId;
}

void LocalSessionTable::SetPendingLimits(std::size_t perAddress, std::chrono::seconds idle) {
  std::lock_guard lock(mu_);
  pendingPerAddress_ = perAddress;
  pendingIdle_ = idle;
}

// Only an open claim yields a write. When PrepareCommit gives nothing, the claim stays Open for
// Ensure.
std::optional<SessionWrite> RequestClaim::Take() {
  if (state_ != State::Open)
    return std::nullopt;
  auto write = table_.PrepareCommit(*session_);
  if (write)
    state_ = State::Carried;
  return write;
}

bool RequestClaim::Answered(long long result) {
  state_ = table_.CommitAnswered(*session_, result) ? State::Won : State::Lost;
  return state_ == State::Won;
}

bool RequestClaim::Ensure() {
  // A carried write whose answer was lost is made again: it carries the same token, so one that
  // ran is recognised rather than refused.
  if (state_ == State::Open || state_ == State::Carried)
    state_ = table_.Commit(*session_) ? State::Won : State::Lost;
  return state_ == State::Won;
}

// Each of the 16 random bytes becomes two hex digits, high nibble first: the byte 0xA7 gives "A7",
// for 32 digits in all.
std::string NewSessionId() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (char c : RandomBytes(16)) {
    id.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 15]);
    id.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return id;
}

std::shared_ptr<GateSession> LocalSessionTable::Create(int keySize, const std::string& address) {
  std::unique_lock lock(mu_);
  const auto now = GateSession::Clock::now();
  // The purge of idle handshakes runs at most once a second, and only while the table is full.
  if (sessions_.size() >= max_ && now >= nextFullPurge_) {
    // Full: idle handshakes give way before anyone is refused (at most once a second).
    DropIdlePending(now);
    nextFullPurge_ = now + std::chrono::seconds(1);
  }
  if (sessions_.size() >= max_) {
    lock.unlock();
    fullLog_.Hit();
    return nullptr;
  }
  // A session with an empty address skips the per-address cap and is not put in pending_.
  if (!address.empty() && !PendingAllowed(address)) {
    lock.unlock();
    pendingLog_.Hit(address);
    return nullptr;
  }
  // Redraws on an ID collision. The null entry reserves the ID before the session is built, still
  // under the table lock.
  for (;;) {
    const std::string id = NewSessionId();
    auto [it, inserted] = sessions_.try_emplace(id, nullptr);
    if (!inserted)
      continue;
    it->second = std::make_shared<GateSession>(id, keySize, address);
    if (!address.empty())
      pending_[address].push_back(it->second);
    return it->second;
  }
}

std::shared_ptr<GateSession> LocalSessionTable::Find(const std::string& id) {
  std::shared_ptr<GateSession> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
      return nullptr;
    s = it->second;
  }
  // lastUsed is stamped under the session's lock after the table lock is released.
  std::lock_guard sl(s->mu);
  s->lastUsed = GateSession::Clock::now();
  return s;
}

void LocalSessionTable::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

std::vector<std::shared_ptr<GateSession>> LocalSessionTable::Expire(GateSession::Clock::time_point now) {
  std::vector<std::shared_ptr<GateSession>> expired;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool idle;
    {
      std::lock_guard sl(it->second->mu);
      const auto unused = now - it->second->lastUsed;
      // A session with requests in progress never expires. A pending session expires after the
      // shorter pendingIdle_.
      idle = it->second->busy == 0 && (unused > idle_ || (it->second->PendingLocked() && unused > pendingIdle_));
    }
    if (idle) {
      expired.push_back(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // Prunes each address's list of sessions that were expired, removed, logged in or closed, and
  // drops lists left empty.
  for (auto it = pending_.begin(); it != pending_.end();) {
    std::erase_if(it->second, [&](const std::weak_ptr<GateSession>& w) { return !StillPending(w); });
    it = it->second.empty() ? pending_.erase(it) : std::next(it);
  }
  return expired;
}

void LocalSessionTable::SetPeer(GateSession& s, std::shared_ptr<const std::atomic<bool>> peer) {
  if (!peer)
    return;
  std::lock_guard sl(s.mu);
  s.peer = std::move(peer);
  s.peerGoneSince.reset();
}

std::vector<std::shared_ptr<GateUser>> LocalSessionTable::Unreachable(GateSession::Clock::time_point now,
                                                                      std::chrono::milliseconds deadline) {
  struct Login {
    std::shared_ptr<GateUser> user;
    bool reachable = false;
  };
  std::map<GateUser*, Login> logins;
  {
    std::lock_guard lock(mu_);
    // A login is reachable when any of its sessions is. A session with no peer record, or whose
    // peer is still there, counts as reachable and clears its gone time.
    for (auto& [id, s] : sessions_) {
      std::lock_guard sl(s->mu);
      if (!s->LoggedInLocked())
        continue;
      Login& l = logins[s->user.get()];
      l.user = s->user;
      if (!s->peer || s->peer->load()) {
        s->peerGoneSince.reset();
        l.reachable = true;
        continue;
      }
      // The first sweep that sees the peer gone records now. With a 30 s deadline, a peer first
      // seen gone at t stays reachable until t+30 s.
      if (!s->peerGoneSince)
        s->peerGoneSince = now;
      if (now - *s->peerGoneSince <= deadline)
        l.reachable = true;
    }
  }
  std::vector<std::shared_ptr<GateUser>> out;
  for (auto& [key, l] : logins)
    if (!l.reachable)
      out.push_back(std::move(l.user));
  return out;
}

bool LocalSessionTable::StillPending(const std::weak_ptr<GateSession>& w) const {
  auto s = w.lock();
  // Reads sessions_, so the caller must hold mu_. A removed session no longer counts.
  if (!s || !sessions_.count(s->id))
    return false;
  std::lock_guard sl(s->mu);
  return s->PendingLocked();
}

bool LocalSessionTable::PendingAllowed(const std::string& address) {
  // Creates an empty list for a new address; the list is pruned only once it reaches the limit.
  auto& list = pending_[address];
  if (list.size() < pendingPerAddress_)
    return true;
  std::erase_if(list, [&](const std::weak_ptr<GateSession>& w) { return !StillPending(w); });
  return list.size() < pendingPerAddress_;
}

void LocalSessionTable::DropIdlePending(GateSession::Clock::time_point now) {
  // Erases only from sessions_; the weak pointers left in pending_ are cleared by the next Expire
  // or PendingAllowed.
  std::erase_if(sessions_, [&](const auto& entry) {
    GateSession& s = *entry.second;
    std::lock_guard sl(s.mu);
    return s.busy == 0 && s.PendingLocked() && now - s.lastUsed > pendingIdle_;
  });
}

std::size_t LocalSessionTable::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace px::gate
