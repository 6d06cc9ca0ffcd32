#pragma once

// Status, settings and control routes.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/signal.h"
#include "server/server.h"

namespace quillo {

boost::asio::awaitable<void> ApiInfo(HttpCtx& ctx);
boost::asio::awaitable<void> ApiSettings(HttpCtx& ctx);
boost::asio::awaitable<void> ApiDisconnectPhone(HttpCtx& ctx);
boost::asio::awaitable<void> ApiDailyUsage(HttpCtx& ctx);
boost::asio::awaitable<void> ApiRoundTripInterval(HttpCtx& ctx);
boost::asio::awaitable<void> ApiServerSpeed(HttpCtx& ctx);
boost::asio::awaitable<void> ApiTerminate(HttpCtx& ctx);
boost::asio::awaitable<void> ApiClientTerminated(HttpCtx& ctx);
boost::asio::awaitable<void> ApiWsPhone(HttpCtx& ctx);

// The form value key read as a boolean or a 32-bit integer; on a parse
// failure the current value and the incoming changed come back.
std::pair<bool, bool> ApiSettingsUpdateBool(const FormValues& form, bool current, const char* key, bool changed);
std::pair<int64_t, bool> ApiSettingsUpdateInt(const FormValues& form, int64_t current, const char* key, bool changed);
void ApiSettingsGet(HttpResponse& w);
void ApiDisconnectPhone_(HttpResponse& w);

// The exit-wait queue between a termination and the exit page's report.
extern BoolChannelVar apiIndexExitChannel;

}  // namespace quillo
