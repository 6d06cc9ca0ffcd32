#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillo::relay {

// Token bucket per client address: a burst of perMinute requests, refilled at perMinute per minute.
class RateLimiter {
 public:
  explicit RateLimiter(int perMinute) : perMinute_(perMinute) {}
  // True when the request may go ahead; nowMs is a monotonic time.
  bool allow(const std::string& address, int64_t nowMs);

 private:
  struct Bucket {
    double tokens;
    int64_t lastMs;
  };
  int perMinute_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  int64_t lastSweepMs_ = 0;
};

}  // namespace quillo::relay
