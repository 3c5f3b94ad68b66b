// What other users may make this client inflate and decode, counted per sending user.
//
// A peer is a user who shares a group with this login (is in one of ours, or owns one we are
// in): it may send batches up to TPxPeerBudgetSettings::peer. Anyone else is a stranger, whose
// legitimate messages are first requests (a viewer asking a host): small batches, few per
// second. A user that goes past its limits is dropped, unread, for the penalty time; the first
// violation of each penalty is reported so it is logged once.
//
// Thread-safe (one lock, never held while calling out). Memory: one entry per user with a
// group relation, a penalty or a stranger's allowance of the current second; entries with
// nothing left to remember are pruned.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "values/values.h"

namespace px {

struct TPxBatchLimits {
  std::size_t maxBytes;  // after inflation
  TPxDecodeLimits decode;
};

struct TPxPeerBudgetSettings {
  TPxBatchLimits peer{64u << 20, {1'000'000, 64}};
  TPxBatchLimits stranger{16u << 10, {256, 8}};
  std::size_t strangerBytesPerSecond = 64u << 10;
  std::chrono::milliseconds penalty{30'000};
};

// Inflates and decodes one batch within limits. Throws ZlibTooLarge or EPxLimit when it goes
// past them, ZlibError or EPxInfo when it is damaged.
PxNode DecodeBatchWithin(std::string_view packed, const TPxBatchLimits& limits, std::size_t* inflated = nullptr);

class TPxPeerBudgets {
 public:
  using Clock = std::chrono::steady_clock;

  TPxPeerBudgetSettings Settings() const;
  void setSettings(const TPxPeerBudgetSettings& s);

  // Group relations as the gateway announces them ("on" / "off").
  void Related(const PxText& user, bool on);
  bool IsPeer(const PxText& user) const;
  // Forgets every relation (a new login has no groups yet); penalties stay.
  void ForgetRelations();

  // The limits for the next batch of `compressedSize` bytes from user; nullopt: drop it unread
  // (a penalty runs, or a stranger went past this second's allowance, which starts one and
  // sets newlyPunished).
  std::optional<TPxBatchLimits> Allow(const PxText& user,
                                      std::size_t compressedSize,
                                      Clock::time_point now,
                                      bool& newlyPunished);
  // Counts what a batch inflated to against a stranger's allowance.
  void Spent(const PxText& user, std::size_t inflated, Clock::time_point now);
  // user went past a limit: its batches are dropped for the penalty time. True when no penalty
  // was running (report it).
  bool Exceeded(const PxText& user, Clock::time_point now);
  bool Punished(const PxText& user, Clock::time_point now) const;

 private:
  struct TUser {
    int relations = 0;
    Clock::time_point penaltyUntil{};
    Clock::time_point secondStart{};
    std::size_t spentThisSecond = 0;
  };
  void PruneLocked(Clock::time_point now);
  bool ExceededLocked(TUser& u, Clock::time_point now);

  mutable std::mutex FMu;
  TPxPeerBudgetSettings FSettings;
  std::map<PxText, TUser, FoldedLess> FUsers;
};

}  // namespace px
