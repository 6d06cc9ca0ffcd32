/*
 * Serves the local HTTP API for pairing a phone. It builds the signed phone URL and has it
 * shortened, opens the QR window as a child process, and keeps one WebSocket listener for that
 * window. It also forwards phone-info and send-enable requests over the relay. The listener, the
 * current window and the listener's window are shared under apiQrcodeConnectMux, alongside the
 * exit values in info. The usual flow: OpenQrcodeConnect starts a window, the window's page
 * connects to /api/wsQrcodeConnect and becomes the listener, and QrcodeConnectClosed later sends
 * the end message and releases the listener.
 */
#include "relay/pairing.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "app/lifecycle.h"
#include "common/base64.h"
#include "common/crypto.h"
#include "common/json_util.h"
#include "common/log.h"
#include "relay/https.h"
#include "server/http_c.h"
#include "server/page_events.h"
#include "server/relay_link.h"
#include "server/server_env.h"
#include "state/info.h"

namespace quillo {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

// std::mutex is not recursive: QrcodeConnectClosed locks it for its whole run, so it must not be
// called while holding this lock.
std::mutex apiQrcodeConnectMux;

namespace {

// Under apiQrcodeConnectMux.
std::shared_ptr<WsConn> clientConnectWs;
// The most recently started pairing window; each OpenQrcodeConnect kills the previous one before
// replacing it.
std::shared_ptr<ForkInfo> qrcodeForkInfo;
// The pairing window that was current when the listener connected: only that
// one belongs to the listener and is ended with it.
std::shared_ptr<ForkInfo> listenerForkInfo;

constexpr const char* kWindowTitle = "Quillo";

bool outdatedOrOutOfQuota() { return info.Read([](const InfoFields& f) { return f.isOutdate || f.isOutOfQuota; }); }

// Missing parameters are stored as empty strings, which clears any earlier values. The write is
// done under apiQrcodeConnectMux so QrcodeConnectClosed, which reads under the same lock, sees
// both values of one request together.
void storeExitValues(const HttpRequest& req) {
  std::string js = GetParam(req, "exitJs", ""), url = GetParam(req, "exitUrl", "");
  std::lock_guard lock(apiQrcodeConnectMux);
  info.Write([&](InfoFields& f) {
    f.clientExitJs = js;
    f.clientExitUrl = url;
  });
}

}  // namespace

// A function-local static, so callers change the wait through the returned reference; it starts at
// 3000 ms.
std::chrono::milliseconds& phoneInfoWait() {
  static std::chrono::milliseconds wait{3000};
  return wait;
}

std::string buildPhoneUrl(const std::string& phonePage, const std::string& phoneExitJs,
                          const std::string& phoneExitUrl, int64_t t) {
  auto [id, token, wsHost] =
      info.Read([](const InfoFields& f) { return std::tuple(f.machineId, f.Token, f.wsServerHost); });
  // The same ws string goes into both the digest and the query, so the signed value and the sent
  // value match.
  std::string ws = "wss://" + wsHost + "/channelByPhone";
  std::string ts = std::to_string(t);
  std::string digest = sha256Hex(id + token + ws + ts);
  // Check value 1 is over the raw digest bytes, in base64.
  std::string raw;
  // Turns the hex digest into bytes, two hex characters per byte: the 64-character SHA-256 hex
  // becomes 32 raw bytes. The i + 1 bound skips a lone trailing character.
  for (size_t i = 0; i + 1 < digest.size(); i += 2) raw += static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16));
  // Four base64 characters carry 24 bits, so h encodes exactly the first 3 bytes of the digest.
  std::string h = base64Encode(raw).substr(0, 4);
  return phonePage + "?" +
         formEncode({{"exitJs", phoneExitJs}, {"exitUrl", phoneExitUrl}, {"h", h}, {"id", id}, {"t", ts},
                     {"token", token}, {"ws", ws}});
}

std::string shortenCheckValue(const std::string& machineId, const std::string& url) {
  // Four hex characters: the first 16 bits of the hash of the machine id followed by the whole
  // phone URL.
  return sha256Hex(machineId + url).substr(0, 4);
}

// Every failure yields "": a transport error, a body that is not a JSON object, or a status other
// than "ok". Only the last of these also starts app termination.
asio::awaitable<std::string> ApiPhoneConnectUrl_(std::string phonePage, std::string phoneExitJs,
                                                 std::string phoneExitUrl) {
  std::string url = buildPhoneUrl(phonePage, phoneExitJs, phoneExitUrl, serverNow());
  auto [id, shortHost, outdateUrl] =
      info.Read([](const InfoFields& f) { return std::tuple(f.machineId, f.shortenUrlHost, f.outdateUrl); });
  // Keys in this order: h, key, url (also their byte order).
  std::string request = "https://" + shortHost + "/s/new?" +
                        formEncode({{"h", shortenCheckValue(id, url)}, {"key", id}, {"url", url}});
  HttpOptions options;  // a named value: GCC 12 mishandles temporaries passed into coroutines
  // The defaults apply: no redirects, the body is read, 30 s timeout, 64 MiB body limit.
  auto reply = co_await httpDo("GET", request, options);
  if (reply.err) {
    Log("Shorten 1 : ", reply.err.message());
    co_return "";
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(reply.value.body, ec);
  if (ec || !parsed.is_object()) {
    Log("Shorten 3 -> parse error : ", ec ? ec.message() : std::string("not a JSON object"));
    co_return "";
  }
  const auto& obj = parsed.get_object();
  // Comparing against an optional treats a missing or non-text status the same as any other value
  // that is not "ok".
  if (jsonString(obj, "status") == std::optional<std::string>("ok")) {
    // A reply without a text "url" is not valid: no short link rather than no answer.
    auto path = jsonString(obj, "url");
    co_return path ? "https://" + shortHost + *path : std::string();
  }
  auto reason = obj.find("reason");
  Log("Shorten 4 -> status error : ", reason == obj.end() ? std::string("null") : json::serialize(reason->value()));
  // The shortener's refusal ends the app via the outdate URL, even though the caller still
  // receives "".
  terminateAppAsync(outdateUrl, true);
  co_return "";
}

// Returns without opening a window when the version is outdated or the quota is used up. Empty
// phone URL and phone exit URL take the defaults from info.
void OpenQrcodeConnect(const std::string& exitJs, const std::string& exitUrl, const std::string& phoneUrl,
                       const std::string& phoneExitJs, const std::string& phoneExitUrl, bool isInternal) {
  if (outdatedOrOutOfQuota()) return;
  auto [phoneHost, phoneTermination, tokenInternal, port] = info.Read([](const InfoFields& f) {
    return std::tuple(f.phoneHost, f.phoneTerminationPath, f.tokenInternal, f.currentListenPort);
  });
  std::vector<std::pair<std::string, std::string>> params{
      {"exitJs", exitJs},
      {"exitUrl", exitUrl},
      {"phoneUrl", phoneUrl.empty() ? phoneHost : phoneUrl},
      {"phoneExitJs", phoneExitJs},
      {"phoneExitUrl", phoneExitUrl.empty() ? phoneTermination : phoneExitUrl}};
  // The internal token is sent as isInternal; ApiQrcodeConnect later compares that parameter
  // against tokenInternal.
  if (isInternal) params.emplace_back("isInternal", tokenInternal);
  std::vector<std::string> args{"walk_openQrcodeWindow", kWindowTitle, "127.0.0.1:" + std::to_string(port),
                                formEncode(params)};
  // The lock covers only the handle swap. The old window is killed before the new one is stored,
  // so at most one window is tracked.
  std::lock_guard lock(apiQrcodeConnectMux);
  if (qrcodeForkInfo) qrcodeForkInfo->KillChild();
  qrcodeForkInfo = std::make_shared<ForkInfo>(serverEnv().fork(args));
}

// Does nothing when there is no listener. It sends exactly one end message: exitJs if set,
// otherwise a redirect to exitUrl with the local port appended, otherwise terminate. For example,
// exitUrl "/done" with port 8080 gives "/done?port=8080".
void QrcodeConnectClosed() {
  std::lock_guard lock(apiQrcodeConnectMux);
  if (!clientConnectWs) return;
  auto [exitJs, exitUrl, port] =
      info.Read([](const InfoFields& f) { return std::tuple(f.clientExitJs, f.clientExitUrl, f.currentListenPort); });
  bool terminate = false;
  if (!exitJs.empty()) {
    WsResponseJson(clientConnectWs, json::object{{"javascript", exitJs}});
  } else if (!exitUrl.empty()) {
    RedirectPollingEvent(qrcodePollingInfo, clientConnectWs,
                         json::object{{"redirect", exitUrl + "?port=" + std::to_string(port)}});
  } else {
    terminate = true;
    WsResponseJson(clientConnectWs, json::object{{"terminate", true}});
  }
  Log("info.clientConnectWs.Close()");
  clientConnectWs->closeNetwork([](boost::system::error_code ec) {
    if (ec) Log("info.clientConnectWs.Close()", ec.message());
  });
  // Dropped at once rather than in the close callback, so a new listener can register while the
  // close is still under way.
  clientConnectWs.reset();
  // The window is killed only on terminate, and only when it is the one the listener connected
  // with. A newer window opened since then is left running.
  if (terminate && qrcodeForkInfo && qrcodeForkInfo == listenerForkInfo) {
    qrcodeForkInfo->KillChild();
    qrcodeForkInfo.reset();
  }
  // Cleared on every close so the next pairing starts without a window link, polling state or exit
  // values.
  listenerForkInfo.reset();
  qrcodePollingInfo.reset();
  info.Write([](InfoFields& f) {
    f.clientExitJs.clear();
    f.clientExitUrl.clear();
  });
  Log("ApiWsPhoneConnect", "websocket closed");
}

asio::awaitable<void> ApiPhoneConnectUrl(HttpCtx& ctx) {
  const auto& req = ctx.req;
  std::string phoneUrl = GetParam(req, "phoneUrl", info.Read([](const InfoFields& f) { return f.phoneHost; }));
  std::string phoneExitJs = GetParam(req, "phoneExitJs", ""), phoneExitUrl = GetParam(req, "phoneExitUrl", "");
  // Exit values are stored before the outdate check, so they are kept even when the reply is the
  // error.
  storeExitValues(req);
  if (outdatedOrOutOfQuota()) {
    HttpResponseJson(ctx.res, json::object{{"error", "version outdate"}});
    co_return;
  }
  std::string url = co_await ApiPhoneConnectUrl_(phoneUrl, phoneExitJs, phoneExitUrl);
  HttpResponseJson(ctx.res, json::object{{"url", url}});
}

asio::awaitable<void> ApiQrcodeConnect(HttpCtx& ctx) {
  const auto& req = ctx.req;
  auto [phoneHost, tokenInternal] = info.Read([](const InfoFields& f) { return std::pair(f.phoneHost, f.tokenInternal); });
  storeExitValues(req);
  // isInternal is true only when the query parameter equals tokenInternal.
  OpenQrcodeConnect(GetParam(req, "exitJs", ""), GetParam(req, "exitUrl", ""), GetParam(req, "phoneUrl", phoneHost),
                    GetParam(req, "phoneExitJs", ""), GetParam(req, "phoneExitUrl", ""),
                    GetParam(req, "isInternal", "") == tokenInternal);
  // Reports the phone's current connection state, not whether a window was opened.
  bool connected = info.Read([](const InfoFields& f) { return f.isPhoneConnected; });
  HttpResponseJson(ctx.res, json::object{{"connected", connected}, {"timestamp", serverNow()}});
  co_return;
}

asio::awaitable<void> ApiWsQrcodeConnect(HttpCtx& ctx) {
  Log("ApiWsPhoneConnect", "websocket start ...");
  // Ends any earlier listener with its end message before upgrading, so only one listener exists
  // at a time.
  QrcodeConnectClosed();
  auto up = co_await ctx.upgrade();
  if (!up.conn) {
    Log("ApiWsPhoneConnect upgrade: ", up.err.message());
    co_return;
  }
  {
    // Lock order here is apiQrcodeConnectMux then qrcodePollingInfo.mu.
    std::lock_guard lock(apiQrcodeConnectMux);
    clientConnectWs = up.conn;
    listenerForkInfo = qrcodeForkInfo;
    std::lock_guard plock(qrcodePollingInfo.mu);
    qrcodePollingInfo.mode = 1;
  }
  // Closes only if this connection is still the registered listener. When a newer request has
  // already replaced and closed it, this does nothing. The lock is released before the call
  // because QrcodeConnectClosed takes the same mutex.
  auto endOwn = [&] {
    bool own;
    {
      std::lock_guard lock(apiQrcodeConnectMux);
      own = clientConnectWs == up.conn;
    }
    if (own) QrcodeConnectClosed();
  };
  // Incoming messages are discarded; the loop only detects a read error or close. The outdate
  // check runs between messages only.
  for (;;) {
    if (outdatedOrOutOfQuota()) break;
    auto m = co_await up.conn->readMessage();
    if (m.ec) {
      Log("ApiWsConnect read: ", m.ec.message());
      break;
    }
  }
  endOwn();
}

asio::awaitable<void> ApiAjaxQrcodeConnect(HttpCtx& ctx) {
  ApiAjaxPolling(qrcodePollingInfo, ctx.res, ctx.req);
  co_return;
}

// The sequence number is read but not advanced here. Replies are matched on it, and a reply with
// another sequence is consumed and dropped while the wait continues. With 3000 ms and a stale
// reply at 1000 ms, the next timer gets the remaining 2000 ms.
asio::awaitable<void> ApiPhoneInfo(HttpCtx& ctx) {
  auto [connected, hasRelay, seqNum] = info.Read(
      [](const InfoFields& f) { return std::tuple(f.isPhoneConnected, bool(f.serverSocket), f.phoneMsgSeq); });
  if (!connected) {
    HttpResponseJson(ctx.res, json::object{{"error", "phoneDisconnected"}});
    co_return;
  }
  if (!hasRelay) {
    HttpResponseJson(ctx.res, json::object{{"error", "hostDisconnected"}});
    co_return;
  }
  std::string seq = std::to_string(seqNum);
  sendToRelay(json::object{{"GET_PHONE_INFO", seq}});
  auto deadline = std::chrono::steady_clock::now() + phoneInfoWait();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    asio::steady_timer timer(ex, left);
    auto r = co_await (apiPhoneInfoChannel().async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer won; like a channel error, it ends in the timeout answer.
    if (r.index() != 0) break;
    auto [ec, msg] = std::get<0>(r);
    if (ec) break;
    if (jsonString(msg, "REPLY_PHONE_INFO") == std::optional<std::string>(seq)) {
      // Members in key order.
      std::vector<std::pair<std::string, json::value>> members;
      for (const auto& m : msg) members.emplace_back(std::string(m.key()), m.value());
      std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
      json::object sorted;
      for (auto& [k, v] : members) sorted[k] = v;
      HttpResponseJson(ctx.res, sorted);
      co_return;
    }
  }
  HttpResponseJson(ctx.res, json::object{{"error", "timeout"}});
}

asio::awaitable<void> ApiPhoneSendTextEnable(HttpCtx& ctx) {
  // GET only reports; methods other than GET and POST get a JSON response whose body is then
  // emptied.
  if (ctx.req.method() == http::verb::get) {
    HttpResponseJson(ctx.res, json::object{{"isPhoneSendEnable", info.Read([](const InfoFields& f) {
                                              return f.isPhoneSendEnable;
                                            })}});
    co_return;
  }
  if (ctx.req.method() != http::verb::post) {
    HttpResponseJson(ctx.res, json::object{});
    ctx.res.body().clear();
    co_return;
  }
  auto form = ParseForm(ctx.req);
  if (form.err) {
    HttpResponseJson(ctx.res, json::object{{"error", form.err.message()}});
    co_return;
  }
  std::optional<bool> wanted;
  if (auto text = form.value.get("isPhoneSendEnable")) wanted = ParseBoolText(*text);
  bool changed = false;
  // An absent field leaves the flag unchanged. The relay is told only on a real change, and the
  // reply always carries the resulting value.
  bool now = info.Write([&](InfoFields& f) {
    if (wanted && *wanted != f.isPhoneSendEnable) {
      f.isPhoneSendEnable = *wanted;
      changed = true;
    }
    return f.isPhoneSendEnable;
  });
  if (changed) sendToRelay(json::object{{"SET_SEND_ENABLE", now}});
  HttpResponseJson(ctx.res, json::object{{"isPhoneSendEnable", now}});
}

// Six routes, one per handler above.
void registerPairingRoutes() {
  registerApiRoute("/api/phoneConnectUrl", ApiPhoneConnectUrl);
  registerApiRoute("/api/qrcodeConnect", ApiQrcodeConnect);
  registerApiRoute("/api/wsQrcodeConnect", ApiWsQrcodeConnect);
  registerApiRoute("/api/eventQrcode", ApiAjaxQrcodeConnect);
  registerApiRoute("/api/phoneInfo", ApiPhoneInfo);
  registerApiRoute("/api/phoneSendOutputEnable", ApiPhoneSendTextEnable);
}

}  // namespace quillo
