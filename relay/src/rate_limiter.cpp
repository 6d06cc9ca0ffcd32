#include "rate_limiter.h"

#include <algorithm>

namespace quillo::relay {

bool RateLimiter::allow(const std::string& address, int64_t nowMs) {
  if (perMinute_ <= 0) return true;
  const double perMs = perMinute_ / 60000.0;
  std::lock_guard lock(mu_);
  // Full buckets carry no information; drop them now and then so the map stays small.
  if (nowMs - lastSweepMs_ > 60000) {
    lastSweepMs_ = nowMs;
    std::erase_if(buckets_, [&](const auto& kv) {
      return kv.second.tokens + (nowMs - kv.second.lastMs) * perMs >= perMinute_;
    });
  }
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{static_cast<double>(perMinute_), nowMs});
  Bucket& b = it->second;
  b.tokens = std::min<double>(perMinute_, b.tokens + (nowMs - b.lastMs) * perMs);
  b.lastMs = nowMs;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace quillo::relay
