/*
 * Token buckets refill lazily: each Take first credits the elapsed time times the rate, capped at
 * the burst, then spends the cost if enough remains. KeyedBuckets keeps one bucket per key under a
 * mutex. Once the table reaches a threshold, it drops the buckets that would already be full,
 * since a missing key starts full anyway. LimitLog reports the first hit, counts the hits during
 * its quiet period and folds that count into the next report. CallLimits turns per-minute,
 * per-hour and per-day budgets into per-second rates whose burst is the whole budget.
 */
#include "gateserver/rate_limits.h"

#include <malloc.h>

#include <algorithm>

#include "gateserver/config.h"
#include "gateserver/log.h"

namespace px::gate {

// Example: perSecond 1, burst 5, 2 tokens left 10 s ago: 2 + 10 = 12 is capped to 5, and a cost of
// 1 leaves 4. A negative count means never used, so the bucket starts full.
bool TokenBucket::Take(double perSecond, double burst, double cost, Clock::time_point now) {
  if (tokens < 0) {
    tokens = burst;
  } else {
    const double seconds = std::chrono::duration<double>(now - last).count();
    tokens = std::min(burst, tokens + seconds * perSecond);
  }
  // Moved even on refusal: the tokens already include the refill up to now, so keeping the old
  // time would credit it twice.
  last = now;
  if (tokens < cost)
    return false;
  tokens -= cost;
  return true;
}

// Take's refill arithmetic without changing state; a bucket that would be full acts like a new
// one, so erasing it loses nothing.
bool TokenBucket::Full(double perSecond, double burst, Clock::time_point now) const {
  return tokens < 0 || tokens + std::chrono::duration<double>(now - last).count() * perSecond >= burst;
}

bool KeyedBuckets::Take(const std::string& key, double cost) {
  const auto now = TokenBucket::Clock::now();
  std::lock_guard lock(mu_);
  // The linear prune runs only when the table reaches pruneAt_, so its cost is spread over the
  // table's growth.
  if (buckets_.size() >= pruneAt_)
    Prune(now);
  // A new key gets a default bucket (tokens -1), which starts full.
  return buckets_[key].Take(perSecond_, burst_, cost, now);
}

void KeyedBuckets::Prune(TokenBucket::Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.Full(perSecond_, burst_, now); });
  // Many keys still active: prune again only when the table has doubled.
  pruneAt_ = std::max<std::size_t>(1024, buckets_.size() * 2);
}

void LimitLog::Hit(const std::string& detail) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t skipped;
  {
    std::lock_guard lock(mu_);
    if (now < next_) {
      ++suppressed_;
      return;
    }
    // The count is read and reset under the lock, while the line is built and logged outside it,
    // so logging holds up no other thread.
    next_ = now + quiet_;
    skipped = suppressed_;
    suppressed_ = 0;
  }
  std::string line = "limit: " + what_;
  if (!detail.empty())
    line += " (" + detail + ")";
  if (skipped > 0)
    line += "; " + std::to_string(skipped) + " more since the last report";
  LogLine(line);
}

// Example: 120 lookups a minute gives 2 tokens a second and a burst of 120, so a whole minute's
// budget may be spent at once.
CallLimits::CallLimits(const GatewayConfig& c)
    : lookupsByLogin(c.lookupsPerMinuteLogin / 60.0, c.lookupsPerMinuteLogin),
      lookupsByAddress(c.lookupsPerMinuteAddress / 60.0, c.lookupsPerMinuteAddress),
      feedbackByLogin(c.feedbackPerHourLogin / 3600.0, c.feedbackPerHourLogin),
      feedbackBytesByLogin(static_cast<double>(c.feedbackBytesPerDayLogin) / 86400.0,
                           static_cast<double>(c.feedbackBytesPerDayLogin)) {}

void UseReturnableLargeBlocks() {
  // A fixed threshold turns off glibc's adaptive one, which otherwise moves big
  // blocks into the heap after the first large free and keeps them there.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Free memory above 1 MiB at the top of the heap goes back to the system when blocks are freed.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void ReturnFreeMemory() {
  // Pad 0: keep no extra free memory at the heap top.
  malloc_trim(0);
}

}  // namespace px::gate
