/*
 * Serves the dashboard's status, settings and control routes on top of the shared info record,
 * which every handler reads or changes only inside info.Read or info.Write. Routes that need the
 * phone's answer send a JSON command to the relay, then wait on a reply channel through
 * receiveWithin, giving up after serverEnv().phoneAnswerWait. Settings posts are serialised by
 * settingsMux, applied to the record, pushed to the phone through the relay and saved. A
 * termination replies first, then runs in a detached thread; for an outside request it stores
 * apiIndexExitChannel, which ApiClientTerminated signals, before TerminateApp. The phone websocket
 * kept in apiWebsocketOutput is where sendToOutputSocket writes.
 */
#include "server/api.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <thread>
#include <tuple>

#include "app/lifecycle.h"
#include "common/env.h"
#include "common/json_util.h"
#include "common/runtime.h"
#include "common/log.h"
#include "server/install.h"
#include "server/output_socket.h"
#include "server/relay_link.h"
#include "server/server_env.h"
#include "state/config.h"
#include "state/info.h"

namespace quillo {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// ApiTerminate stores a fresh channel here only for requests without the internal mark, and
// ApiClientTerminated signals whatever channel is stored.
BoolChannelVar apiIndexExitChannel;

namespace {

// Serialises the steps of settings changes against each other.
std::mutex settingsMux;

// A value from the channel within the limit, or none.
template <class T, class Channel>
asio::awaitable<std::optional<T>> receiveWithin(Channel& ch, std::chrono::milliseconds limit) {
  // The timer starts counting as soon as it is built, so the limit covers the whole wait for the
  // channel.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator runs both waits and cancels the one that loses, so index 0 means the channel
  // finished first. With a limit of 5000 ms and an answer after 200 ms, the value comes back at
  // about 200 ms.
  auto result = co_await (ch.async_receive(asio::as_tuple(use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(use_awaitable)));
  if (result.index() == 0) {
    auto [ec, value] = std::get<0>(std::move(result));
    // A receive that ends with an error code yields no value, exactly like a timeout, so callers
    // cannot tell the two apart.
    if (!ec) co_return std::optional<T>(std::move(value));
  }
  co_return std::nullopt;
}

}  // namespace

// All fields come from one read of the record, so they form a consistent snapshot;
// isForwarderConnected is true whenever a relay socket is held.
asio::awaitable<void> ApiInfo(HttpCtx& ctx) {
  auto reply = info.Read([](const InfoFields& f) {
    return boost::json::object{{"version", f.VERSION},
                               {"machineId", f.machineId},
                               {"lang", f.Lang},
                               {"hasNewUpdate", f.HasNewUpdate},
                               {"isForwarderConnected", f.serverSocket != nullptr},
                               {"isPhoneConnected", f.isPhoneConnected},
                               {"timestamp", serverNow()}};
  });
  HttpResponseJson(ctx.res, reply);
  co_return;
}

// The returned changed flag only ever turns on: once a caller passes true, it stays true. For
// example, current false and form text "true" give {true, true}; an absent key or unparseable text
// gives back {current, changed} unchanged.
std::pair<bool, bool> ApiSettingsUpdateBool(const FormValues& form, bool current, const char* key, bool changed) {
  auto text = form.get(key);
  if (!text) return {current, changed};
  auto v = ParseBoolText(*text);
  if (!v) return {current, changed};
  return {*v, changed || *v != current};
}

// Same rule as the boolean version; the parsed value is widened to int64_t, and text that
// parseInt32 rejects leaves the current value in place.
std::pair<int64_t, bool> ApiSettingsUpdateInt(const FormValues& form, int64_t current, const char* key, bool changed) {
  auto text = form.get(key);
  if (!text) return {current, changed};
  auto v = parseInt32(*text);
  if (!v) return {current, changed};
  return {*v, changed || *v != current};
}

// The keys written here are the same ones ApiSettings reads from a form, so a GET reply can be
// posted back unchanged.
void ApiSettingsGet(HttpResponse& w) {
  auto reply = info.Read([](const InfoFields& f) {
    return boost::json::object{{"HistoryLimit", f.HistoryLimit},
                               {"IsAutoUpdate", f.IsAutoUpdate},
                               {"IsSoundEffect", f.IsSoundEffect},
                               {"IsCopyToClipboard", f.IsCopyToClipboard},
                               {"IsLaunchQRConnetWhenStart", f.IsLaunchQRConnetWhenStart},
                               {"IsNewTokenWhenStart", f.IsNewTokenWhenStart},
                               {"IsTrimKeyStroke", f.IsTrimKeyStroke},
                               {"ListenPort", f.ListenPort},
                               {"OutputMode", f.OutputMode}};
  });
  HttpResponseJson(w, reply);
}

// A GET only reads the settings. Any method other than GET or POST returns without writing a
// response body.
asio::awaitable<void> ApiSettings(HttpCtx& ctx) {
  const auto method = ctx.req.method();
  if (method == http::verb::get) {
    ApiSettingsGet(ctx.res);
    co_return;
  }
  if (method != http::verb::post) co_return;  // no body for any other method

  // When the form cannot be parsed, the reply carries the error message and nothing in the record
  // changes.
  auto form = ParseForm(ctx.req);
  if (form.err) {
    HttpResponseJson(ctx.res, boost::json::object{{"error", form.err.message()}});
    co_return;
  }
  const FormValues& values = form.value;
  bool restore = false;
  // Only text that parses as true turns on the restore; missing or unreadable values count as
  // false.
  if (auto r = values.get("#RestoreDefault#")) restore = ParseBoolText(*r).value_or(false);

  {
    // The lock is held across the record write, the relay send and the save, so two posts cannot
    // interleave their sends or saves.
    std::lock_guard lock(settingsMux);
    boost::json::object phoneSettings;
    // The lambda returns whether anything changed; phoneSettings is filled in inside it so it can
    // be sent once the write is done.
    bool changed = info.Write([&](InfoFields& f) {
      bool changed = false;
      // A restore always counts as a change, even when the stored defaults fail to parse. Form
      // values are applied after the defaults, so a key posted together with the restore flag
      // overrides the default it would otherwise get.
      if (restore) {
        // Every persisted field back to its start-up default, except the history.
        if (auto defaults = parseJsonObject(f.defaultConfigJsonBytes)) {
          // History is saved before the defaults are applied and put back afterwards, so restoring
          // the defaults leaves it exactly as it was.
          auto history = f.History;
          applySettingsJson(f, *defaults);
          f.History = std::move(history);
        }
        changed = true;
      }
      std::tie(f.IsAutoUpdate, changed) = ApiSettingsUpdateBool(values, f.IsAutoUpdate, "IsAutoUpdate", changed);
      std::tie(f.IsCopyToClipboard, changed) =
          ApiSettingsUpdateBool(values, f.IsCopyToClipboard, "IsCopyToClipboard", changed);
      std::tie(f.IsTrimKeyStroke, changed) = ApiSettingsUpdateBool(values, f.IsTrimKeyStroke, "IsTrimKeyStroke", changed);
      std::tie(f.IsSoundEffect, changed) = ApiSettingsUpdateBool(values, f.IsSoundEffect, "IsSoundEffect", changed);
      std::tie(f.IsLaunchQRConnetWhenStart, changed) =
          ApiSettingsUpdateBool(values, f.IsLaunchQRConnetWhenStart, "IsLaunchQRConnetWhenStart", changed);
      std::tie(f.IsNewTokenWhenStart, changed) =
          ApiSettingsUpdateBool(values, f.IsNewTokenWhenStart, "IsNewTokenWhenStart", changed);
      std::tie(f.ListenPort, changed) = ApiSettingsUpdateInt(values, f.ListenPort, "ListenPort", changed);
      std::tie(f.HistoryLimit, changed) = ApiSettingsUpdateInt(values, f.HistoryLimit, "HistoryLimit", changed);
      std::tie(f.OutputMode, changed) = ApiSettingsUpdateInt(values, f.OutputMode, "OutputMode", changed);
      // The history is trimmed only after a change, keeping its first entries. For example,
      // HistoryLimit 3 with 5 entries resizes the list to 3.
      if (changed && f.History) {
        // A negative limit keeps nothing.
        size_t keep = f.HistoryLimit < 0 ? 0 : static_cast<size_t>(f.HistoryLimit);
        if (f.History->size() > keep) f.History->resize(keep);
      }
      // This snapshot is built on every post but sent to the phone only when something changed.
      phoneSettings = {{"HistoryLimit", f.HistoryLimit}, {"IsTrimKeyStroke", f.IsTrimKeyStroke}};
      return changed;
    });
    if (changed) {
      // The relay send result is ignored, and a failed save is only logged; the reply below is
      // sent either way.
      sendToRelay(boost::json::object{{"SET_PHONE_SETTINGS", std::move(phoneSettings)}});
      if (Error err = SaveConfig(info)) Log("ApiSettings SaveConfig:", err.message());
    }
  }
  // The reply reads the stored record again, so it shows the values actually kept, not the values
  // that were posted.
  ApiSettingsGet(ctx.res);
}

// The disconnect command goes out only if a phone was connected, but the token is replaced in
// every case. The break hook is optional and is called only when it is set.
void ApiDisconnectPhone_(HttpResponse& w) {
  bool before = info.Read([](const InfoFields& f) { return f.isPhoneConnected; });
  if (before) sendToRelay(boost::json::object{{"DISCONNECT_PHONE", 1}});
  info.Write([](InfoFields& f) { f.Token = genToken_(f.machineId); });
  if (relayHooks().BreakSocketConnection) relayHooks().BreakSocketConnection(true);
  // The connection state is read again after the break, so the reply shows both the state before
  // and the state at return.
  bool after = info.Read([](const InfoFields& f) { return f.isPhoneConnected; });
  HttpResponseJson(w, boost::json::object{
                          {"beforePhoneConnection", before}, {"afterPhoneConnection", after}, {"newToken", true}});
}

asio::awaitable<void> ApiDisconnectPhone(HttpCtx& ctx) {
  ApiDisconnectPhone_(ctx.res);
  co_return;
}

// When the quota is used up, the reply is built from the local counters and the cached quotas
// without asking the phone.
asio::awaitable<void> ApiDailyUsage(HttpCtx& ctx) {
  auto [outOfQuota, hasRelay, quotas] = info.Read([](const InfoFields& f) {
    return std::tuple(f.isOutOfQuota, f.serverSocket != nullptr,
                      std::array<int64_t, 3>{f.dailyDurationQuota, f.dailyDataUsageQuota, f.dailyImageDataUsageQuota});
  });
  if (outOfQuota) {
    DailyUsage u{dailyDuration.load(), dailyDataUsage.load(), dailyImageDataUsage.load(), quotas[0], quotas[1],
                 quotas[2], -1, serverNow()};
    HttpResponseJson(ctx.res, u);
    co_return;
  }
  // The phone is asked only when a relay socket is held and the send succeeds; otherwise the reply
  // is the forwarderDisconnected error.
  if (!hasRelay || !sendToRelay(boost::json::object{{"GET_DAILY_USAGE", 1}})) {
    HttpResponseJson(ctx.res, boost::json::object{{"error", "forwarderDisconnected"}});
    co_return;
  }
  // The wait lasts at most phoneAnswerWait; if no usage arrives, the reply is the timeout error.
  auto usage = co_await receiveWithin<DailyUsage>(apiDailyUsageChannel(), serverEnv().phoneAnswerWait);
  if (usage) {
    HttpResponseJson(ctx.res, *usage);
  } else {
    HttpResponseJson(ctx.res, boost::json::object{{"error", "timeout"}});
  }
}

// A phone connection and a relay socket are both required before the echo command goes out.
asio::awaitable<void> ApiRoundTripInterval(HttpCtx& ctx) {
  auto [phone, hasRelay] =
      info.Read([](const InfoFields& f) { return std::pair(f.isPhoneConnected, f.serverSocket != nullptr); });
  if (!phone) {
    HttpResponseJson(ctx.res, boost::json::object{{"error", "phoneDisconnected"}});
    co_return;
  }
  if (!hasRelay || !sendToRelay(boost::json::object{{"E", "*"}})) {
    HttpResponseJson(ctx.res, boost::json::object{{"error", "forwarderDisconnected"}});
    co_return;
  }
  // t0 is taken after the send returns, so the time spent in the send is not counted. For example,
  // t0 = 1000 and an answer handled at 1180 report 180.
  int64_t t0 = serverNow();
  auto answer = co_await receiveWithin<bool>(apiPhoneRoundTripIntervalChannel(), serverEnv().phoneAnswerWait);
  if (answer) {
    HttpResponseJson(ctx.res, boost::json::object{{"toundTripIntervalMs", serverNow() - t0}});
  } else {
    HttpResponseJson(ctx.res, boost::json::object{{"error", "timeout"}});
  }
}

// Each of the three paths becomes null when the measuredSites hook is not set or returns no list
// for that path.
asio::awaitable<void> ApiServerSpeed(HttpCtx& ctx) {
  auto list = [](const char* path) -> boost::json::value {
    if (!relayHooks().measuredSites) return nullptr;
    auto sites = relayHooks().measuredSites(path);
    if (!sites) return nullptr;
    return *sites;
  };
  HttpResponseJson(ctx.res, boost::json::object{{"web", list("/")}, {"shorten", list("/s/test")}, {"ws", list("/testChannel")}});
  co_return;
}

// The reply is written before the termination thread starts. The thread is detached so this
// handler can return and the response can go out.
asio::awaitable<void> ApiTerminate(HttpCtx& ctx) {
  // Only emptiness counts: the program's own web view sends its mark.
  bool internal = !GetParam(ctx.req, "isInternal", "").empty();
  std::string exitUrl;
  // Only outside requests get an exit page URL, which carries the current listen port as a query
  // value.
  if (!internal) {
    exitUrl = terminationPageUrl() + "?port=" +
              std::to_string(info.Read([](const InfoFields& f) { return f.currentListenPort; }));
  }
  HttpResponseJson(ctx.res, boost::json::object{{"termination", true}, {"exitUrl", exitUrl}});
  std::string url = terminationPageUrl();
  std::thread([exitUrl, url] {
    if (!exitUrl.empty()) {
      // The channel is stored before WaitCloseSession, so a report from the exit page that arrives
      // during that wait finds a channel to signal.
      apiIndexExitChannel.store(makeBoolChannel(runtime().io().get_executor(), 0));
      WaitCloseSession();
    }
    TerminateApp(url, false);
  }).detach();
  co_return;
}

// Replies right away; the signal below never blocks.
asio::awaitable<void> ApiClientTerminated(HttpCtx& ctx) {
  HttpResponseJson(ctx.res, boost::json::object{{"termination", true}});
  // Never waits: with nobody waiting (or a second report) nothing happens.
  if (auto ch = apiIndexExitChannel.load()) ch->try_send(boost::system::error_code{}, true);
  co_return;
}

// Any previous output socket is closed first, so at most one stays registered.
asio::awaitable<void> ApiWsPhone(HttpCtx& ctx) {
  Log("ApiWsPhone : websocket start ... ");
  if (auto old = info.Read([](const InfoFields& f) { return f.apiWebsocketOutput; })) old->closeNetwork();
  auto up = co_await ctx.upgrade();
  if (!up.conn) {
    Log("ApiWsPhone upgrade: ", up.err.message());
    co_return;
  }
  info.Write([&](InfoFields& f) { f.apiWebsocketOutput = up.conn; });
  // Incoming messages are read and dropped; the loop only keeps the connection alive until a read
  // fails.
  for (;;) {
    auto m = co_await up.conn->readMessage();
    if (m.ec) break;
  }
  Log("ApiWsPhone : websocket closed");
  // The record is cleared only if it still holds this connection; a newer socket that replaced it
  // stays in place.
  info.Write([&](InfoFields& f) {
    if (f.apiWebsocketOutput == up.conn) f.apiWebsocketOutput.reset();
  });
  up.conn->closeNetwork();
}

// Returns false when no phone socket is registered. True means the frame was handed over for
// sending, not that it arrived; binary send errors are only logged.
bool sendToOutputSocket(std::string frame, bool binary) {
  auto conn = info.Read([](const InfoFields& f) { return f.apiWebsocketOutput; });
  if (!conn) return false;
  if (!binary) {
    sendWsText(conn, std::move(frame));
    return true;
  }
  conn->sendBinary(std::move(frame), [](boost::system::error_code ec) {
    if (ec) Log("wsResponseJson", ec.message());
  });
  return true;
}

}  // namespace quillo
