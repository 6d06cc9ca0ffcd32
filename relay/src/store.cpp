/*
 * MemoryStore keeps each machine's usage for a single day and the short links, each in 64 shards
 * picked by hashing the key, with one mutex per shard. Single-key calls lock only their own shard.
 * purge and shortUrlCount lock the shards one after another, so their view across shards is not
 * one instant. A usage entry holds one day only, and a call for another day starts it again from
 * zero.
 */
#include "store.h"

#include <functional>

namespace quillo::relay {
namespace {
// The same key always lands in the same shard within one process, so every call for a key meets
// the same mutex and map.
size_t shardOf(const std::string& key, size_t n) { return std::hash<std::string>{}(key) % n; }
}  // namespace

Usage MemoryStore::addUsage(const std::string& machineId, int64_t day, const Usage& delta) {
  auto& shard = usage_[shardOf(machineId, kShards)];
  std::lock_guard lock(shard.mu);
  auto& entry = shard.byMachine[machineId];
  // Any other day, earlier or later, replaces the entry with zeros. For example, with an entry for
  // day 5, adding for day 6 starts again from zero.
  if (entry.day != day) entry = DayUsage{day, {}};
  entry.usage.durationMs += delta.durationMs;
  entry.usage.textBytes += delta.textBytes;
  entry.usage.imageBytes += delta.imageBytes;
  entry.usage.sessions += delta.sessions;
  return entry.usage;
}

Usage MemoryStore::usage(const std::string& machineId, int64_t day) {
  auto& shard = usage_[shardOf(machineId, kShards)];
  std::lock_guard lock(shard.mu);
  auto it = shard.byMachine.find(machineId);
  // A machine with no entry, or one kept for another day, reads as all zeros.
  if (it == shard.byMachine.end() || it->second.day != day) return {};
  return it->second.usage;
}

bool MemoryStore::putShortUrl(const std::string& code, const std::string& url, int64_t expiresAtMs) {
  auto& shard = short_[shardOf(code, kShards)];
  std::lock_guard lock(shard.mu);
  // emplace never overwrites. An expired code that has not yet been erased by shortUrl or purge is
  // still taken and makes this return false.
  return shard.byCode.emplace(code, ShortEntry{url, expiresAtMs}).second;
}

std::optional<std::string> MemoryStore::shortUrl(const std::string& code, int64_t nowMs) {
  auto& shard = short_[shardOf(code, kShards)];
  std::lock_guard lock(shard.mu);
  auto it = shard.byCode.find(code);
  if (it == shard.byCode.end()) return std::nullopt;
  // Expiry includes its own instant: expiresAtMs 1000 read at nowMs 1000 is erased and reported
  // missing.
  if (it->second.expiresAtMs <= nowMs) {
    shard.byCode.erase(it);
    return std::nullopt;
  }
  return it->second.url;
}

void MemoryStore::purge(int64_t currentDay, int64_t nowMs) {
  for (auto& shard : usage_) {
    std::lock_guard lock(shard.mu);
    std::erase_if(shard.byMachine, [&](const auto& kv) { return kv.second.day < currentDay; });
  }
  for (auto& shard : short_) {
    std::lock_guard lock(shard.mu);
    std::erase_if(shard.byCode, [&](const auto& kv) { return kv.second.expiresAtMs <= nowMs; });
  }
}

size_t MemoryStore::shortUrlCount() {
  size_t n = 0;
  for (auto& shard : short_) {
    std::lock_guard lock(shard.mu);
    n += shard.byCode.size();
  }
  return n;
}

}  // namespace quillo::relay
