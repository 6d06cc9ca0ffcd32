#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillo::relay {

// One machine's usage in one usage day.
struct Usage {
  int64_t durationMs = 0;  // phone connected
  int64_t textBytes = 0;   // phone frames other than pictures
  int64_t imageBytes = 0;  // phone frames carrying a picture
  int64_t sessions = 0;    // phone joins
};

// State that several relay hosts could share: daily usage and short links. Live
// sockets stay in the host that holds them.
class RelayStore {
 public:
  virtual ~RelayStore() = default;
  // Adds delta to the machine's usage of that day and returns the new total.
  virtual Usage addUsage(const std::string& machineId, int64_t day, const Usage& delta) = 0;
  virtual Usage usage(const std::string& machineId, int64_t day) = 0;
  // Stores url under code unless the code is taken; false when taken.
  virtual bool putShortUrl(const std::string& code, const std::string& url, int64_t expiresAtMs) = 0;
  virtual std::optional<std::string> shortUrl(const std::string& code, int64_t nowMs) = 0;
  // Drops usage of days before the given one and expired short links.
  virtual void purge(int64_t currentDay, int64_t nowMs) = 0;
};

// In memory, sharded by key so that concurrent channels rarely share a lock.
class MemoryStore final : public RelayStore {
 public:
  Usage addUsage(const std::string& machineId, int64_t day, const Usage& delta) override;
  Usage usage(const std::string& machineId, int64_t day) override;
  bool putShortUrl(const std::string& code, const std::string& url, int64_t expiresAtMs) override;
  std::optional<std::string> shortUrl(const std::string& code, int64_t nowMs) override;
  void purge(int64_t currentDay, int64_t nowMs) override;
  size_t shortUrlCount();

 private:
  struct DayUsage {
    int64_t day = 0;
    Usage usage;
  };
  struct UsageShard {
    std::mutex mu;
    std::unordered_map<std::string, DayUsage> byMachine;
  };
  struct ShortEntry {
    std::string url;
    int64_t expiresAtMs;
  };
  struct ShortShard {
    std::mutex mu;
    std::unordered_map<std::string, ShortEntry> byCode;
  };
  static constexpr size_t kShards = 64;
  std::array<UsageShard, kShards> usage_;
  std::array<ShortShard, kShards> short_;
};

}  // namespace quillo::relay
