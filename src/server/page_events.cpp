/*
 * Delivers shell-page events either straight over the page's WebSocket or, when the page only
 * polls, through a per-client queue that each poll drains; it also manages the shell socket, the
 * dashboard web view process and the web view control link. A PollingInfo's mode becomes 1 when
 * the shell socket connects and 2 on each poll. It returns to 0 on reset or when a poller has been
 * silent past kPollingExpiryMs. Lock order is apiIndexMux, then a record's mu; webviewMux is never
 * held together with them.
 */
#include "server/page_events.h"

#include "common/log.h"
#include "common/runtime.h"
#include "server/install.h"
#include "server/server_env.h"
#include "state/info.h"

namespace quillo {

namespace asio = boost::asio;

PollingInfo indexPollingInfo("ApiIndexClient");
PollingInfo qrcodePollingInfo("ApiQrcodeClient");
std::mutex apiIndexMux;
std::shared_ptr<ForkInfo> dashBoardForkInfo;
std::atomic<bool> isWsWebviewClosedExit{false};

namespace {

// The dashboard process that was current when the present shell connected:
// only that one shows it. Guarded by apiIndexMux.
std::shared_ptr<ForkInfo> indexShellDashboard;

std::mutex webviewMux;
std::shared_ptr<WsConn> lastApiWsWebviewConn;

// Lets WsIndexClose skip its blocking wait on the thread whose I/O that wait depends on.
bool onServerThread() { return runtime().io().get_executor().running_in_this_thread(); }

// Expiry of a silent poller; the caller holds polling.mu.
void expireLocked(PollingInfo& p) {
  // Only pollers expire; the queue becomes an empty list rather than none, so the next poll
  // answers [] instead of null.
  if (p.mode == 2 && serverNow() - p.lastPoll > kPollingExpiryMs) {
    p.events = std::vector<std::string>{};
    p.mode = 0;
    Log(p.clientName, " polling disconnected");
  }
}

}  // namespace

void dropWebviewConnection() {
  std::lock_guard lock(webviewMux);
  lastApiWsWebviewConn.reset();
}

void PollingInfo::reset() {
  std::lock_guard lock(mu);
  mode = 0;
  events = std::vector<std::string>{};
}

std::shared_ptr<WsConn> clientIndexWs() {
  return info.Read([](const InfoFields& f) { return f.clientIndexWs; });
}

void RedirectPollingEvent(PollingInfo& p, const std::shared_ptr<WsConn>& conn,
                          const std::optional<boost::json::object>& event) {
  std::lock_guard lock(p.mu);
  expireLocked(p);
  if (!event) return;
  // With neither socket nor known poller the event is dropped; in mode 1 without a conn it is also
  // dropped below, since only mode 2 queues.
  if (!conn && p.mode == 0) return;
  auto text = encodeJson(*event);
  if (!text) return;
  if (conn) {
    // Write errors are left to the page's own read failure.
    conn->sendText(std::move(*text));
  } else if (p.mode == 2) {
    if (!p.events) p.events = std::vector<std::string>{};
    p.events->push_back(std::move(*text));
  }
}

void ApiAjaxPolling(PollingInfo& p, HttpResponse& w, const HttpRequest&) {
  boost::json::object reply;
  {
    std::lock_guard lock(p.mu);
    expireLocked(p);
    // Logged only on the change from no known page, not on every poll.
    if (p.mode == 0) Log(p.clientName, " is Polling mode");
    p.mode = 2;
    p.lastPoll = serverNow();
    if (p.events) {
      boost::json::array list;
      for (const auto& e : *p.events) list.emplace_back(e);
      reply["events"] = std::move(list);
    } else {
      reply["events"] = nullptr;
    }
    // Swapping in an empty list after answering means each queued event is returned once, and
    // later polls get [] rather than null.
    p.events = std::vector<std::string>{};
  }
  HttpResponseJson(w, reply);
}

asio::awaitable<void> ApiAjaxIndex(HttpCtx& ctx) {
  ApiAjaxPolling(indexPollingInfo, ctx.res, ctx.req);
  co_return;
}

void WsIndexClose() {
  std::shared_ptr<WsConn> ended;
  {
    std::lock_guard lock(apiIndexMux);
    // Taking the socket out under apiIndexMux means a second concurrent close finds nothing and
    // returns, so the terminate frame goes out once.
    ended = info.Write([](InfoFields& f) {
      auto c = std::move(f.clientIndexWs);
      f.clientIndexWs.reset();
      return c;
    });
    if (!ended) return;
    WsResponseJson(ended, boost::json::object{{"terminate", true}});
    ended->closeNetwork([](boost::system::error_code ec) {
      if (ec) Log("ApiWsIndexClient close:", ec.message());
    });
    // Only the dashboard that was current when this shell connected is killed; one opened later by
    // OpenDashBoard_ outlives the shell.
    if (dashBoardForkInfo && dashBoardForkInfo == indexShellDashboard) {
      dashBoardForkInfo->KillChild();
      dashBoardForkInfo.reset();
    }
    indexShellDashboard.reset();
    // Mode 0 again, so later events are dropped until a poll or a new socket arrives.
    indexPollingInfo.reset();
    Log("ApiWsIndexClient", "websocket closed");
  }
  // During termination the frames must be out before the process ends.
  if (!onServerThread()) ended->closeNetworkAndWait(std::chrono::seconds(1));
}

asio::awaitable<void> ApiWsIndex(HttpCtx& ctx) {
  Log("ApiWsIndexClient", "  websocket start ...");
  auto up = co_await ctx.upgrade();
  if (!up.conn) {
    Log("ApiWsIndex upgrade: ", up.err.message());
    co_return;
  }
  // Any previous shell is ended with its terminate frame first, so only one shell socket is
  // current.
  WsIndexClose();
  {
    std::lock_guard lock(apiIndexMux);
    info.Write([&](InfoFields& f) { f.clientIndexWs = up.conn; });
    indexShellDashboard = dashBoardForkInfo;
    // Nested in the order apiIndexMux, then the record's mu.
    std::lock_guard plock(indexPollingInfo.mu);
    indexPollingInfo.mode = 1;
  }
  // Incoming messages are discarded; the loop only detects when the page goes away.
  for (;;) {
    auto m = co_await up.conn->readMessage();
    if (m.ec) break;
  }
  Log("ApiWsIndexClient", "  websocket closed");
  // A newer shell may have replaced this one meanwhile; closing only while still current keeps
  // this ending from terminating the newer page.
  if (clientIndexWs() == up.conn) WsIndexClose();
}

void OpenDashBoard_(const std::string& contentPage) {
  // One read copies every field, so the arguments come from a single consistent snapshot.
  auto f = info.Read([](const InfoFields& r) {
    struct {
      std::string tokenInternal, lang, phoneTerminationPath, phoneHost, title;
      int64_t port;
    } v{r.tokenInternal, r.Lang, r.phoneTerminationPath, r.phoneHost, r.messagePrinter.Sprintf("Quillo"),
        r.currentListenPort};
    return v;
  });
  std::string params = formEncode({{"isInternal", f.tokenInternal},
                                   {"lang", f.lang},
                                   {"phoneExitUrl", f.phoneTerminationPath},
                                   {"phoneUrl", f.phoneHost}});
  std::string port = std::to_string(f.port);
  // The control socket URL names the route served by ApiWsWebview; the start page gets the content
  // page, the port and the encoded parameters in its query.
  std::vector<std::string> args{"webview",
                                "ws://127.0.0.1:" + port + "/api/wsWebview",
                                f.title,
                                localPagePrefix() + "/index.html?content=" + contentPage + "&port=" + port + "&" + params,
                                "1000",
                                "600"};
  // The lock covers only the swap: the previous dashboard is killed before the new one is forked,
  // so at most one is tracked.
  std::lock_guard lock(apiIndexMux);
  if (dashBoardForkInfo) dashBoardForkInfo->KillChild();
  dashBoardForkInfo = std::make_shared<ForkInfo>(serverEnv().fork(args));
}

asio::awaitable<void> ApiDashBoard(HttpCtx& ctx) {
  OpenDashBoard_("dashboard.html");
  HttpResponseJson(ctx.res, boost::json::object{{"dashboard", "isOpend"}, {"timestamp", serverNow()}});
  co_return;
}

asio::awaitable<void> ApiWsWebview(HttpCtx& ctx) {
  Log("ApiWsWebview : websocket start ... ", isWsWebviewClosedExit.load());
  {
    std::lock_guard lock(webviewMux);
    // The old control link is closed before upgrading so a new web view replaces it; its own loop
    // then sees a read error and ends.
    if (lastApiWsWebviewConn) lastApiWsWebviewConn->closeNetwork();
  }
  auto up = co_await ctx.upgrade();
  if (!up.conn) {
    Log("ApiWsWebview upgrade: ", up.err.message());
    co_return;
  }
  {
    std::lock_guard lock(webviewMux);
    lastApiWsWebviewConn = up.conn;
  }
  for (;;) {
    auto m = co_await up.conn->readMessage();
    if (m.ec) break;
  }
  Log("ApiWsWebview : websocket closed");
  {
    std::lock_guard lock(webviewMux);
    // Cleared only if no newer link has taken its place.
    if (lastApiWsWebviewConn == up.conn) lastApiWsWebviewConn.reset();
  }
  // With the flag set by the quota screen, losing the web view ends the program.
  if (isWsWebviewClosedExit.load()) terminateAppAsync(terminationPageUrl(), false);
  up.conn->closeNetwork();
}

}  // namespace quillo
