/*
 * Keeps one relay connection alive in the background. connectionTask asks the service for a
 * channel through EstablishSocketConnection, waits until the reader task reports that the
 * connection ended, then pauses for a random time and tries again. pingLoop sends a keep-alive
 * frame on a fixed schedule. Both tasks run on the runtime's io executor and share state only
 * through info and socketReconnectChan. Both end once stopped() holds, and a refusal for an
 * outdated version or exhausted quota brings that about by setting flags in info.
 */
#include "relay/channel.h"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "app/lifecycle.h"
#include "common/clock.h"
#include "common/json_util.h"
#include "common/log.h"
#include "common/runtime.h"
#include "process/fork.h"
#include "relay/dispatch.h"
#include "relay/https.h"
#include "server/http_c.h"
#include "server/page_events.h"
#include "server/relay_link.h"
#include "server/systray.h"
#include "state/info.h"

namespace quillo {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// True during shutdown, or after the service refused the channel for an outdated version or
// used-up quota; so no reconnect follows such a refusal.
bool stopped() {
  return isTerminating.load() || info.Read([](const InfoFields& f) { return f.isOutdate || f.isOutOfQuota; });
}

asio::awaitable<void> connectionTask() {
  auto ex = co_await asio::this_coro::executor;
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    // Room for one: an end that comes before the wait begins is not lost.
    auto chan = makeBoolChannel(ex, 1);
    socketReconnectChan.store(chan);
    co_await EstablishSocketConnection(true);
    // serverSocket is set by a successful attempt and cleared by relayReader when its connection
    // ends.
    bool connected = info.Read([](const InfoFields& f) { return bool(f.serverSocket); });
    if (isTerminating.load() && connected) {
      // The end came while the channel was being opened, after the shutdown
      // broke whatever connection there was: this one must not outlive it.
      BreakSocketConnection(true);
    } else if (connected) {
      // Waits for relayReader's end-of-connection signal; the value received is not looked at.
      co_await chan->async_receive(kUseTuple);
    }
    socketReconnectChan.store(nullptr);
    if (stopped()) co_return;
    Log("EstablishSocketConnectionLoop : wait for reconnect");
    // The pause is uniform over 0 to reconnectPauseMax inclusive, so with the default 9999 ms a
    // retry comes within about 10 s; a failed attempt also passes through this pause before the
    // next try.
    auto maxPause = relayTimings().reconnectPauseMax.count();
    std::uniform_int_distribution<int64_t> pause(0, maxPause);
    asio::steady_timer timer(ex, std::chrono::milliseconds(pause(rng)));
    co_await timer.async_wait(kUseTuple);
  }
}

asio::awaitable<void> pingLoop() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  // Deadlines advance from a fixed start rather than from now, so time spent sending does not push
  // later pings back: with 45 s they fall at 45, 90, 135 s after the start. A tick with no
  // connection sends nothing.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += relayTimings().pingPeriod;
    ticker.expires_at(next);
    co_await ticker.async_wait(kUseTuple);
    if (stopped()) co_return;
    auto conn = info.Read([](const InfoFields& f) { return f.serverSocket; });
    if (conn) WsResponseJson(conn, json::object{{"E", ""}});
  }
}

}  // namespace

RelayTimings& relayTimings() {
  static RelayTimings t;
  return t;
}

// Each value after "token=" up to the next '&' or the end becomes four asterisks whatever its
// length, e.g. "?id=7&token=abcdef&x=1" becomes "?id=7&token=****&x=1"; an empty value stays
// empty. The asterisks cannot match "token=" again, so the loop ends.
std::string maskToken(const std::string& url) {
  std::string out = url;
  for (size_t pos = out.find("token="); pos != std::string::npos; pos = out.find("token=", pos + 1)) {
    size_t start = pos + 6, end = out.find('&', start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, std::string(end > start ? 4 : 0, '*'));
  }
  return out;
}

// Sends close code 1000 (normal closure) on the current connection and refreshes the tray icon;
// serverSocket itself is not cleared here. With doClose false or no connection nothing happens.
void BreakSocketConnection(bool doClose) {
  if (!doClose) return;
  auto conn = info.Read([](const InfoFields& f) { return f.serverSocket; });
  if (!conn) return;
  conn->closeWithFrame(1000);
  SetSysTrayIcon();
}

// Usage figures present in the message overwrite the globals; absent ones keep their values.
// Setting isOutOfQuota makes stopped() true, so both background tasks end after this. The quota
// page opens in a separate webview process aimed at the local server's port.
void quotaExcesseScreen(const json::object& message) {
  if (auto v = jsonInt(message, "dailyDuration")) dailyDuration = *v;
  if (auto v = jsonInt(message, "dailyDataUsage")) dailyDataUsage = *v;
  if (auto v = jsonInt(message, "dailyImageDataUsage")) dailyImageDataUsage = *v;
  auto [port, lang, title] = info.Write([](InfoFields& f) {
    f.isOutOfQuota = true;
    return std::tuple(f.currentListenPort, f.Lang, f.messagePrinter.Sprintf("Quillo"));
  });
  isWsWebviewClosedExit = true;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Fork({"webview", "ws://127.0.0.1:" + std::to_string(port) + "/api/wsWebview", title,
        base + "/quotaExcess.html?lang=" + lang, "350", "120"});
}

// Returns an empty Error on success. The steps run in order: close the old connection, request a
// channel, check the reply, dial the WebSocket, and only then store serverSocket and spawn the
// reader. So the reader always finds its connection already stored.
asio::awaitable<Error> EstablishSocketConnection(bool closeFirst) {
  BreakSocketConnection(closeFirst);
  Log("EstablishSocketConnection", " start");
  auto [host, id, token, version] = info.Read(
      [](const InfoFields& f) { return std::tuple(f.wsServerHost, f.machineId, f.Token, f.VERSION); });
  std::string url = "https://" + host + "/newChannel?id=" + id + "&ver=" + version + "&token=" + token;
  HttpOptions o;
  o.timeout = relayTimings().channelRequestTimeout;
  // Reply bodies are capped at 1 MiB (1 << 20 = 1048576 bytes).
  o.bodyLimit = 1u << 20;
  auto reply = co_await httpDo("GET", url, o);
  if (reply.err) {
    Log("EstablishSocketConnection", " 1 :", reply.err.message());
    co_return reply.err;
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(reply.value.body, ec);
  if (ec || !parsed.is_object()) {
    Error err(ec ? ec.message() : "not a JSON object");
    Log("EstablishSocketConnection", " 3 -> parse error : ", err.message());
    co_return err;
  }
  const json::object& obj = parsed.get_object();
  // The quotas come with every reply, refusals included.
  info.Write([&](InfoFields& f) {
    if (auto v = jsonInt(obj, "dailyDataUsageQuota")) f.dailyDataUsageQuota = *v;
    if (auto v = jsonInt(obj, "dailyImageDataUsageQuota")) f.dailyImageDataUsageQuota = *v;
    if (auto v = jsonInt(obj, "dailyDurationQuota")) f.dailyDurationQuota = *v;
  });
  // Any numeric errorCode is a refusal, and the QR pairing is closed and disabled. Code 1 marks
  // the app outdated and opens the update page. Code 2 opens the quota window. Other codes only
  // return the error.
  if (auto it = obj.find("errorCode"); it != obj.end() && it->value().is_number()) {
    if (dispatchActions().QrcodeConnectClosed) dispatchActions().QrcodeConnectClosed();
    sendQrcodeConnectDisable();
    double code = it->value().to_number<double>();
    std::string reason = jsonString(obj, "reason").value_or("");
    if (code == 1.0) {
      Log("EstablishSocketConnection", " 4 -> status error : ", reason);
      info.Write([](InfoFields& f) {
        f.isOutdate = true;
        f.LastCheckVersionTime = getTimeStamp();
        f.HasNewUpdate = 1;
      });
      OpenDashBoard_("appUpdate.html");
    } else if (code == 2.0) {
      Log("EstablishSocketConnection", " 5 -> status error : ", reason);
      quotaExcesseScreen(obj);
    }
    co_return Error(reason.empty() ? "channel refused" : reason);
  }
  auto channel = jsonString(obj, "channel");
  if (!channel) {
    Log("EstablishSocketConnection", " 3 -> parse error : ", "no channel in the reply");
    co_return Error("no channel in the reply");
  }
  // The channel name may hold anything the service sends: it is encoded.
  std::string wsUrl = "wss://" + host + "/channel?id=" + queryEscape(*channel) + "&token=" + token;
  auto dial = co_await dialWebSocket(wsUrl, relayTimings().handshakeTimeout);
  if (dial.err) {
    Log("dial:", maskToken(wsUrl), dial.err.message());
    co_return dial.err;
  }
  // Stored before relayReader starts; the reader compares against this pointer when it clears the
  // connection.
  info.Write([&](InfoFields& f) { f.serverSocket = dial.value; });
  SetSysTrayIcon();
  asio::co_spawn(co_await asio::this_coro::executor, relayReader(dial.value), asio::detached);
  co_return Error();
}

// Returns at once; both coroutines are detached, so nothing waits for them or sees their results.
void EstablishSocketConnectionLoop() {
  auto ex = runtime().io().get_executor();
  asio::co_spawn(ex, connectionTask(), asio::detached);
  asio::co_spawn(ex, pingLoop(), asio::detached);
}

}  // namespace quillo
