#pragma once

// What the local API shares with the relay connection: the hand-off queues
// that carry the phone's answers to waiting requests, and the few relay
// operations the API starts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json.hpp>

#include "common/signal.h"
#include "server/ws_conn.h"

namespace quillo {

// The day's usage and quotas as reported by the service. All values signed 64-bit.
struct DailyUsage {
  int64_t DailyUsageDuration = 0;
  int64_t DailyUsageData = 0;
  int64_t DailyUsageImageData = 0;
  int64_t DailyDurationQuota = 0;
  int64_t DailyDataUsageQuota = 0;
  int64_t DailyImageDataUsageQuota = 0;
  int64_t DailySessionCount = 0;
  int64_t Timestamp = 0;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const DailyUsage& u);

// Unbuffered: a value passes only to a request that is waiting for it. The
// relay reader offers with try_send and so never waits for a taker.
using PhoneInfoChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, boost::json::object)>;
using DailyUsageChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DailyUsage)>;

PhoneInfoChannel& apiPhoneInfoChannel();
DailyUsageChannel& apiDailyUsageChannel();
BoolChannel& apiPhoneRoundTripIntervalChannel();

struct RelayHooks {
  // Ends the current relay connection; the relay loop then opens a new channel.
  std::function<void(bool)> BreakSocketConnection;
  // The measured hosts of one service path ("/", "/s/test", "/testChannel") as
  // an array of {"host", "throughputMs", "dnsMs"}; nothing when not measured.
  std::function<std::optional<boost::json::array>(const std::string& path)> measuredSites;
};
RelayHooks& relayHooks();

// The relay connection (serverSocket of the record), or none.
std::shared_ptr<WsConn> relaySocket();
// One JSON frame on the relay connection through its single writer; false when there is none.
bool sendToRelay(const boost::json::object& frame);

// Today's usage as last reported with a quota excess (stored by the quota screen).
extern std::atomic<int64_t> dailyDuration;
extern std::atomic<int64_t> dailyDataUsage;
extern std::atomic<int64_t> dailyImageDataUsage;

}  // namespace quillo
