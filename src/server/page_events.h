#pragma once

// Page events pushed to the open shell page (and the pairing listener): over
// the page's WebSocket when it has one, otherwise queued for its polls.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "process/fork.h"
#include "server/server.h"

namespace quillo {

struct PollingInfo {
  explicit PollingInfo(std::string name) : clientName(std::move(name)) {}
  std::string clientName;
  int mode = 0;  // 0 no page known, 1 WebSocket, 2 polling
  int64_t lastPoll = 0;
  // Never emptied yet: none (the first poll answers null).
  std::optional<std::vector<std::string>> events;
  std::mutex mu;

  // Back to no page and an empty list.
  void reset();
};

// A poller silent for longer than this is gone.
inline constexpr int64_t kPollingExpiryMs = 2000;

extern PollingInfo indexPollingInfo;
extern PollingInfo qrcodePollingInfo;

// Guards clientIndexWs and dashBoardForkInfo; taken before a polling record's own lock.
extern std::mutex apiIndexMux;
extern std::shared_ptr<ForkInfo> dashBoardForkInfo;
// When set, the end of a web view control link ends the program (quota screen).
extern std::atomic<bool> isWsWebviewClosedExit;

// The one way to send a page event; a call without event only checks expiry.
void RedirectPollingEvent(PollingInfo& polling, const std::shared_ptr<WsConn>& conn,
                          const std::optional<boost::json::object>& event);
void ApiAjaxPolling(PollingInfo& polling, HttpResponse& w, const HttpRequest& r);

boost::asio::awaitable<void> ApiAjaxIndex(HttpCtx& ctx);
boost::asio::awaitable<void> ApiWsIndex(HttpCtx& ctx);
boost::asio::awaitable<void> ApiWsWebview(HttpCtx& ctx);
boost::asio::awaitable<void> ApiDashBoard(HttpCtx& ctx);

// Ends the shell's event socket with {"terminate": true}.
void WsIndexClose();
// Opens the dashboard web view with the given content page.
void OpenDashBoard_(const std::string& contentPage);

// The shell's current event socket.
std::shared_ptr<WsConn> clientIndexWs();

}  // namespace quillo
