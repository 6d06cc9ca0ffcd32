#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/error.h"

namespace quillo {

// Durations of the relay connection; tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds pingPeriod{std::chrono::seconds(45)};
  std::chrono::milliseconds reconnectPauseMax{9999};  // the pause is uniform in [0, max]
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(45)};
  std::chrono::milliseconds channelRequestTimeout{std::chrono::seconds(30)};
};
RelayTimings& relayTimings();

// Starts the connection task and the keep-alive task; returns at once.
void EstablishSocketConnectionLoop();
// One attempt: channel request, its reply, the WebSocket, the reader task.
boost::asio::awaitable<Error> EstablishSocketConnection(bool closeFirst);
// Close frame 1000 and the network connection; the reader task then clears it.
void BreakSocketConnection(bool doClose);

// The relay refused a channel for want of quota: records the figures and opens the quota window.
void quotaExcesseScreen(const boost::json::object& message);

// The URL with the value of "token=" replaced by asterisks, for log lines.
std::string maskToken(const std::string& url);

}  // namespace quillo
