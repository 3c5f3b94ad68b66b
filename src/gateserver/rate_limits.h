// Building blocks of the gateway's abuse limits: token buckets per key, a log
// line that speaks once per episode instead of once per event, and handing
// freed memory back to the system after a peak.
//
// Threads: every class here is safe to use from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace px::gate {

// A bucket of `burst` tokens refilled at `perSecond`; a request takes `cost`.
struct TokenBucket {
  using Clock = std::chrono::steady_clock;
  double tokens = -1;  // < 0: not used yet (full)
  Clock::time_point last;

  bool Take(double perSecond, double burst, double cost, Clock::time_point now);
  // True when the bucket would be full by `now` (nothing worth remembering).
  bool Full(double perSecond, double burst, Clock::time_point now) const;
};

// One bucket per key (a login name, an address). Full buckets are forgotten when
// the table grows, so a flood of keys costs memory only while they are active.
class KeyedBuckets {
 public:
  KeyedBuckets(double perSecond, double burst) : perSecond_(perSecond), burst_(burst) {}
  bool Take(const std::string& key, double cost = 1);

 private:
  void Prune(TokenBucket::Clock::time_point now);

  const double perSecond_, burst_;
  std::mutex mu_;
  std::unordered_map<std::string, TokenBucket> buckets_;
  std::size_t pruneAt_ = 1024;
};

// "limit X reached" once, then at most once a minute with the count of events
// in between, so an attack cannot flood the log.
class LimitLog {
 public:
  explicit LimitLog(std::string what, std::chrono::seconds quiet = std::chrono::seconds(60))
      : what_(std::move(what)), quiet_(quiet) {}
  void Hit(const std::string& detail = {});

 private:
  const std::string what_;
  const std::chrono::seconds quiet_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
  std::uint64_t suppressed_ = 0;
};

// The per-login and per-address budgets of the server functions, made from the
// gateway's settings. Owned by the Gateway; the functions reach it through the
// service.
struct GatewayConfig;
struct CallLimits {
  explicit CallLimits(const GatewayConfig& config);

  KeyedBuckets lookupsByLogin, lookupsByAddress;       // "FindRID", "FindHID"
  KeyedBuckets feedbackByLogin, feedbackBytesByLogin;  // "SendFeedback": calls, bytes
  LimitLog lookupLog{"lookups refused over their rate"};
  LimitLog feedbackLog{"feedback refused over its rate, size or daily total"};
};

// Makes large blocks come from (and go back to) the system directly, so a peak of
// big messages does not stay in the heap once it is over. Process-wide; call once.
void UseReturnableLargeBlocks();
// Asks the allocator to hand free memory back to the system (after large frees).
void ReturnFreeMemory();

}  // namespace px::gate
