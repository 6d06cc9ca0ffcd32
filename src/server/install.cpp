#include "server/install.h"

#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "app/lifecycle.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/runtime.h"
#include "platform/process.h"
#include "server/api.h"
#include "server/assets.h"
#include "server/file_server.h"
#include "server/page_events.h"
#include "server/relay_link.h"
#include "server/server_env.h"
#include "server/systray.h"
#include "state/info.h"

namespace quillo {

namespace asio = boost::asio;

// Daily usage counters shared across threads; atomics let handlers update them without a lock.
std::atomic<int64_t> dailyDuration{0};
std::atomic<int64_t> dailyDataUsage{0};
std::atomic<int64_t> dailyImageDataUsage{0};

namespace {

// CloseHttpHandlers uses this to choose between an asynchronous send, when called on a thread
// running the runtime's io_context, and a blocking send elsewhere.
bool onServerThread() { return runtime().io().get_executor().running_in_this_thread(); }

// A function-local static, so registerApiRoute works even from another file's static initializer,
// whatever the initialization order.
std::map<std::string, Handler>& registeredRoutes() {
  static std::map<std::string, Handler> routes;
  return routes;
}

// Opens the URL with xdg-open in a child process; a failure to start it is only logged.
void openBrowserDefault(const std::string& url) {
  auto child = platform::spawnProcess("xdg-open", {"xdg-open", url}, "");
  if (child.err) Log("openBrowser:", child.err.message());
}

// The route table, "/" first, in its fixed order. Routes whose part of the
// program is not in this build are left out and fall to "/".
std::vector<Route> routeTable(std::shared_ptr<FileSystem> files) {
  // Handlers listed here take precedence over a registered handler with the same path.
  std::map<std::string, Handler> own{
      {"/api/info", ApiInfo},
      {"/api/dashboard", ApiDashBoard},
      {"/api/settings", ApiSettings},
      {"/api/terminate", ApiTerminate},
      {"/api/disconnectPhone", ApiDisconnectPhone},
      {"/api/roundTripInterval", ApiRoundTripInterval},
      {"/api/dailyUsage", ApiDailyUsage},
      {"/api/wsPhone", ApiWsPhone},
      {"/api/serverSpeed", ApiServerSpeed},
      {"/api/clientTerminated", ApiClientTerminated},
      {"/api/eventIndex", ApiAjaxIndex},
      {"/api/wsIndex", ApiWsIndex},
      {"/api/wsSystray", ApiWsUiSystray},
      {"/api/wsWebview", ApiWsWebview},
  };
  // These paths fix the order of the table; a registered route whose path is not listed here is
  // never added.
  static const char* const order[] = {
      "/api/info",          "/api/appCheckUpdate",  "/api/appDoUpdate",       "/api/appUpdateInfo",
      "/api/phoneInfo",     "/api/phoneSendOutputEnable", "/api/phoneConnectUrl", "/api/qrcodeConnect",
      "/api/dashboard",     "/api/settings",        "/api/terminate",         "/api/disconnectPhone",
      "/api/roundTripInterval", "/api/dailyUsage",  "/api/wsPhone",           "/api/serverSpeed",
      "/api/clientTerminated", "/api/eventIndex",   "/api/eventQrcode",       "/api/wsIndex",
      "/api/wsQrcodeConnect", "/api/wsSystray",     "/api/wsWebview",
  };
  std::vector<Route> routes;
  // "/" comes first and serves static files; the lambda holds the shared_ptr, which keeps files
  // alive as long as the route exists.
  routes.push_back({"/", overrideHeader([files](HttpCtx& ctx) -> asio::awaitable<void> {
                      serveFiles(*files, ctx.req, ctx.path, ctx.res);
                      co_return;
                    })});
  for (const char* path : order) {
    auto it = own.find(path);
    if (it != own.end()) {
      routes.push_back({path, it->second});
    } else if (auto r = registeredRoutes().find(path); r != registeredRoutes().end()) {
      // Registered handlers are copied here, so registerApiRoute after HttpHandlers has built the
      // table no longer changes the server.
      routes.push_back({path, r->second});
    }
  }
  return routes;
}

}  // namespace

ServerEnv& serverEnv() {
  // Built once, on the first call, with the default clock, fork and browser opener; callers may
  // replace fields afterwards through the returned reference.
  static ServerEnv env = [] {
    ServerEnv e;
    e.now = getTimeStamp;
    e.fork = Fork;
    e.openBrowser = openBrowserDefault;
    return e;
  }();
  return env;
}

int64_t serverNow() { return serverEnv().now(); }

// TerminateApp runs on a detached thread so the caller can return first; exitUrl is copied into
// the thread.
void terminateAppAsync(const std::string& exitUrl, bool openInBrowser) {
  std::thread([exitUrl, openInBrowser] { TerminateApp(exitUrl, openInBrowser); }).detach();
}

// A later call for the same path replaces the earlier handler.
void registerApiRoute(const std::string& path, Handler handler) { registeredRoutes()[path] = std::move(handler); }

// Prefers the prefix recorded in info; until it is set, the local server's address plus uiPath is
// used.
std::string localPagePrefix() {
  return info.Read([](const InfoFields& f) {
    if (!f.uiUrlPrefix.empty()) return f.uiUrlPrefix;
    // Before the host test has set it: the local server itself.
    return "http://127.0.0.1:" + std::to_string(f.currentListenPort) + f.uiPath;
  });
}

// An explicit termination URL wins; otherwise terminationPath is appended to the local page
// prefix.
std::string terminationPageUrl() {
  std::string url = info.Read([](const InfoFields& f) { return f.terminationUrl; });
  if (!url.empty()) return url;
  return localPagePrefix() + info.Read([](const InfoFields& f) { return f.terminationPath; });
}

// Lets boost::json::value_from turn a DailyUsage into an object with these keys, which is what
// HttpResponseJson and WsResponseJson need to send it.
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const DailyUsage& u) {
  v = boost::json::object{{"dailyUsageDuration", u.DailyUsageDuration},
                          {"dailyUsageData", u.DailyUsageData},
                          {"dailyUsageImageData", u.DailyUsageImageData},
                          {"dailyDurationQuota", u.DailyDurationQuota},
                          {"dailyDataUsageQuota", u.DailyDataUsageQuota},
                          {"dailyImageDataUsageQuota", u.DailyImageDataUsageQuota},
                          {"dailySessionCount", u.DailySessionCount},
                          {"timestamp", u.Timestamp}};
}

PhoneInfoChannel& apiPhoneInfoChannel() {
  // Each of these channels is created once, on first use, on the runtime's executor.
  static PhoneInfoChannel ch(runtime().io().get_executor(), 0);
  return ch;
}

DailyUsageChannel& apiDailyUsageChannel() {
  static DailyUsageChannel ch(runtime().io().get_executor(), 0);
  return ch;
}

BoolChannel& apiPhoneRoundTripIntervalChannel() {
  static BoolChannel ch(runtime().io().get_executor(), 0);
  return ch;
}

RelayHooks& relayHooks() {
  static RelayHooks hooks;
  return hooks;
}

std::shared_ptr<WsConn> relaySocket() {
  // Returns a shared pointer, so the connection stays alive for the caller even if info drops it
  // in the meantime.
  return info.Read([](const InfoFields& f) { return f.serverSocket; });
}

bool sendToRelay(const boost::json::object& frame) {
  auto conn = relaySocket();
  // Returns false only when no relay connection is recorded; true does not mean delivery, because
  // the send is asynchronous and its errors are only logged.
  if (!conn) return false;
  WsResponseJson(conn, frame);
  return true;
}

namespace {

// The record outlives the runtime's sockets at process exit; let go of them first.
void releaseAtExit() {
  // Drops the server and socket references held in info, then the tray and webview connections, so
  // their destructors run while the runtime still exists.
  info.Write([](InfoFields& f) {
    f.httpServer.reset();
    f.clientIndexWs.reset();
    f.apiWebsocketOutput.reset();
    f.serverSocket.reset();
  });
  dropTrayConnection();
  dropWebviewConnection();
}

}  // namespace

void HttpHandlers() {
  runtime();  // exists before the exit handler below, so it is destroyed after it
  // A handler registered with atexit after a static is constructed runs before that static is
  // destroyed, so releaseAtExit runs while the runtime is alive. The static bool registers it only
  // once, even if HttpHandlers runs again.
  static const bool registered = std::atexit(releaseAtExit) == 0;
  (void)registered;
  auto [port, httpPath] = info.Read([](const InfoFields& f) { return std::pair(f.currentListenPort, f.httpPath); });
  std::shared_ptr<FileSystem> files = serverEnv().staticFiles;
  // A file system from serverEnv wins; otherwise the built-in assets are used when httpPath is
  // empty, and the directory at httpPath when it is not.
  if (!files) files = httpPath.empty() ? std::shared_ptr<FileSystem>(assets()) : diskFileSystem(httpPath);

  auto server = std::make_shared<HttpServer>(runtime().io().get_executor(), routeTable(files));
  // Stored before listening so that CloseHttpHandlers can shut the server down even when listening
  // failed.
  info.Write([&](InfoFields& f) { f.httpServer = server; });
  std::string address = "127.0.0.1:" + std::to_string(port);
  Error err;
  // An out-of-range port is reported as a listen error instead of being truncated to 16 bits.
  if (port < 0 || port > 65535) {
    err = Error("listen tcp: address " + address + ": invalid port");
  } else {
    err = server->Listen("127.0.0.1", static_cast<uint16_t>(port));
  }
  if (!err && port == 0) {
    // Any free port was asked for: the children must learn the real one.
    port = server->port();
    info.Write([&](InfoFields& f) { f.currentListenPort = port; });
    address = "127.0.0.1:" + std::to_string(port);
  }
  // Logged before the error check, so a failed attempt still shows the address it tried.
  Log("Listening... ", address);
  if (err) {
    Log("While serving HTTP: ", err.message());
    return;
  }
  // Serving errors reach this callback and are only logged.
  server->Start([](const std::string& why) { Log("While serving HTTP: ", why); });
}

// Blocks the caller until the index page answers on the exit channel or exitPageWait passes, and
// returns at once when there is no channel. The channel is closed and cleared either way, so a
// late answer finds nothing.
void WaitCloseSession() {
  auto ch = apiIndexExitChannel.load();
  if (!ch) return;
  auto got = std::make_shared<std::promise<void>>();
  auto fut = got->get_future();
  // The error code is ignored, so the wait also ends when the channel is closed.
  ch->async_receive([got](boost::system::error_code, bool) { got->set_value(); });
  if (fut.wait_for(serverEnv().exitPageWait) != std::future_status::ready) Log("termination timeout");
  ch->close();
  apiIndexExitChannel.store(nullptr);
}

void CloseHttpHandlers(const std::string& exitUrl, bool openInBrowser) {
  // With openInBrowser, the exit page is opened and its session awaited before the index clients
  // are redirected.
  if (openInBrowser) {
    apiIndexExitChannel.store(makeBoolChannel(runtime().io().get_executor(), 0));
    serverEnv().openBrowser(exitUrl);
    WaitCloseSession();
  }
  RedirectPollingEvent(indexPollingInfo, clientIndexWs(), boost::json::object{{"redirect", exitUrl}});

  auto [relay, phone, phoneExit] = info.Read([](const InfoFields& f) {
    return std::tuple(f.serverSocket, f.isPhoneConnected, f.phoneTerminationPath);
  });
  // The phone learns of the exit only through the relay, and only while it is connected.
  if (relay && phone) {
    auto text = encodeJson(boost::json::object{{"REDIRECT", phoneExit}});
    // On the server thread the frame is queued asynchronously; elsewhere the call waits up to one
    // second for the write, so the frame can leave before shutdown.
    if (onServerThread()) {
      sendWsText(relay, *text);
    } else if (auto ec = relay->sendTextAndWait(*text, std::chrono::seconds(1))) {
      Log("wsResponseJson", ec.message());
    }
  }
  if (auto server = info.Read([](const InfoFields& f) { return f.httpServer; })) {
    // Shutdown comes last so that the redirects above can still be written.
    server->Shutdown(serverEnv().shutdownDeadline);
  }
}

void installServer() {
  // Points the main hooks at this file's start and stop functions.
  auto& hooks = mainHooks();
  hooks.HttpHandlers = HttpHandlers;
  hooks.CloseHttpHandlers = CloseHttpHandlers;
  hooks.WsIndexClose = WsIndexClose;
  // The hand-off queues exist from the start.
  apiPhoneInfoChannel();
  apiDailyUsageChannel();
  apiPhoneRoundTripIntervalChannel();
}

}  // namespace quillo
