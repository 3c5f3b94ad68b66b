#include "gateserver/sessions.h"

#include <map>

#include "rpc/random_bytes.h"

namespace px::gate {

bool GateSession::LoggedInLocked() const {
  if (!user) return false;
  std::lock_guard ul(user->mu);
  return user->active && user->loginId == loginId;
}

std::shared_ptr<GateSession> SessionTable::Create(int keySize) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::lock_guard lock(mu_);
  if (sessions_.size() >= max_) return nullptr;
  for (;;) {
    std::string id;
    for (char c : RandomBytes(16)) {
      id.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 15]);
      id.push_back(kHex[static_cast<unsigned char>(c) & 15]);
    }
    auto [it, inserted] = sessions_.try_emplace(id, nullptr);
    if (!inserted) continue;
    it->second = std::make_shared<GateSession>(id, keySize);
    return it->second;
  }
}

std::shared_ptr<GateSession> SessionTable::Find(const std::string& id) {
  std::shared_ptr<GateSession> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    s = it->second;
  }
  std::lock_guard sl(s->mu);
  s->lastUsed = GateSession::Clock::now();
  return s;
}

void SessionTable::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

std::vector<std::shared_ptr<GateSession>> SessionTable::Expire(GateSession::Clock::time_point now) {
  std::vector<std::shared_ptr<GateSession>> expired;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool idle;
    {
      std::lock_guard sl(it->second->mu);
      idle = it->second->busy == 0 && now - it->second->lastUsed > idle_;
    }
    if (idle) {
      expired.push_back(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void SessionTable::SetPeer(GateSession& s, std::shared_ptr<const std::atomic<bool>> peer) {
  if (!peer) return;
  std::lock_guard sl(s.mu);
  s.peer = std::move(peer);
  s.peerGoneSince.reset();
}

std::vector<std::shared_ptr<GateUser>> SessionTable::Unreachable(GateSession::Clock::time_point now,
                                                                 std::chrono::milliseconds deadline) {
  struct Login {
    std::shared_ptr<GateUser> user;
    bool reachable = false;
  };
  std::map<GateUser*, Login> logins;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) {
      std::lock_guard sl(s->mu);
      if (!s->LoggedInLocked()) continue;
      Login& l = logins[s->user.get()];
      l.user = s->user;
      if (!s->peer || s->peer->load()) {
        s->peerGoneSince.reset();
        l.reachable = true;
        continue;
      }
      if (!s->peerGoneSince) s->peerGoneSince = now;
      if (now - *s->peerGoneSince <= deadline) l.reachable = true;
    }
  }
  std::vector<std::shared_ptr<GateUser>> out;
  for (auto& [key, l] : logins)
    if (!l.reachable) out.push_back(std::move(l.user));
  return out;
}

std::size_t SessionTable::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace px::gate
