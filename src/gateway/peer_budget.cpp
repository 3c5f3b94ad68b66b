/*
 * Decides how much other users may make this client inflate and decode, and applies those caps to
 * one batch. A caller asks Allow before reading a batch, decodes it with DecodeBatchWithin under
 * the limits returned, and then reports the inflated size through Spent. A user with a counted
 * group relation gets the peer limits with no byte accounting. Any other user draws on a byte
 * allowance that restarts each second, and a penalty follows when it runs out. All map access
 * happens under FMu, and idle entries are pruned once the map grows past kPruneAbove users.
 */
#include "gateway/peer_budget.h"

#include "rpc/zlib_codec.h"

namespace px {
namespace {

// Pruning runs only while more than this many users are tracked, so smaller maps are never scanned
// on each call.
constexpr std::size_t kPruneAbove = 1024;

}  // namespace

PxNode DecodeBatchWithin(std::string_view packed, const TPxBatchLimits& limits, std::size_t* inflated) {
  // ZlibInflate gets maxBytes as its cap, so a small packed batch is measured against the inflated
  // limit before any decoding.
  const std::string code = ZlibInflate(packed, limits.maxBytes);
  if (inflated) *inflated = code.size();
  return ObjectFromCode(code, limits.decode);
}

TPxPeerBudgetSettings TPxPeerBudgets::Settings() const {
  std::lock_guard lock(FMu);
  return FSettings;
}

void TPxPeerBudgets::setSettings(const TPxPeerBudgetSettings& s) {
  std::lock_guard lock(FMu);
  FSettings = s;
}

void TPxPeerBudgets::Related(const PxText& user, bool on) {
  std::lock_guard lock(FMu);
  if (on) {
    // operator[] creates the entry on the first "on". relations is a count, so a user met through
    // two groups needs two "off" calls to stop being a peer.
    ++FUsers[user].relations;
    return;
  }
  auto it = FUsers.find(user);
  // An "off" without a matching "on" is ignored, so the count never goes below zero.
  if (it != FUsers.end() && it->second.relations > 0)
    --it->second.relations;
}

bool TPxPeerBudgets::IsPeer(const PxText& user) const {
  std::lock_guard lock(FMu);
  auto it = FUsers.find(user);
  return it != FUsers.end() && it->second.relations > 0;
}

void TPxPeerBudgets::ForgetRelations() {
  std::lock_guard lock(FMu);
  for (auto& [name, u] : FUsers)
    u.relations = 0;
}

std::optional<TPxBatchLimits> TPxPeerBudgets::Allow(const PxText& user,
                                                    std::size_t compressedSize,
                                                    Clock::time_point now,
                                                    bool& newlyPunished) {
  newlyPunished = false;
  std::lock_guard lock(FMu);
  if (FUsers.size() > kPruneAbove)
    PruneLocked(now);
  auto it = FUsers.find(user);
  // While a penalty runs, the batch is dropped without being counted and without extending the
  // penalty.
  if (it != FUsers.end() && now < it->second.penaltyUntil)
    return std::nullopt;
  if (it != FUsers.end() && it->second.relations > 0)
    return FSettings.peer;
  // A stranger seen for the first time gets an entry here, so its spending can be tracked.
  TUser& u = it != FUsers.end() ? it->second : FUsers[user];
  // The window is fixed from its first batch rather than sliding. With the default 64 KiB, a 40
  // KiB batch and then a 30 KiB batch in the same second total 70 KiB, so the second batch is
  // refused and starts a penalty.
  if (now - u.secondStart >= std::chrono::seconds(1)) {
    u.secondStart = now;
    u.spentThisSecond = 0;
  }
  // Compressed bytes count too: inflating them is work even when the result is small.
  if (u.spentThisSecond + compressedSize > FSettings.strangerBytesPerSecond) {
    newlyPunished = ExceededLocked(u, now);
    return std::nullopt;
  }
  u.spentThisSecond += compressedSize;
  return FSettings.stranger;
}

void TPxPeerBudgets::Spent(const PxText& user, std::size_t inflated, Clock::time_point) {
  std::lock_guard lock(FMu);
  auto it = FUsers.find(user);
  if (it == FUsers.end() || it->second.relations > 0)
    return;
  // The inflated size is added on top of the compressed size that Allow already counted, so one
  // batch costs both. Going over is not checked here; the next Allow refuses.
  it->second.spentThisSecond += inflated;
}

bool TPxPeerBudgets::Exceeded(const PxText& user, Clock::time_point now) {
  std::lock_guard lock(FMu);
  // operator[] creates an entry, so a penalty can be recorded even for a user never seen before.
  return ExceededLocked(FUsers[user], now);
}

bool TPxPeerBudgets::ExceededLocked(TUser& u, Clock::time_point now) {
  const bool fresh = now >= u.penaltyUntil;
  // The deadline is reset to now plus the penalty every time, so a call during a running penalty
  // extends it.
  u.penaltyUntil = now + FSettings.penalty;
  return fresh;
}

bool TPxPeerBudgets::Punished(const PxText& user, Clock::time_point now) const {
  std::lock_guard lock(FMu);
  auto it = FUsers.find(user);
  return it != FUsers.end() && now < it->second.penaltyUntil;
}

void TPxPeerBudgets::PruneLocked(Clock::time_point now) {
  std::erase_if(FUsers, [&](const auto& entry) {
    const TUser& u = entry.second;
    // An entry is erased only when it has no relation, no running penalty and a finished
    // one-second window. A stranger seen 0.5 s ago therefore keeps its entry.
    return u.relations == 0 && now >= u.penaltyUntil && now - u.secondStart >= std::chrono::seconds(1);
  });
}

}  // namespace px
