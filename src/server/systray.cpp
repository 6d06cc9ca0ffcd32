/*
 * Serves the tray's WebSocket channel for the main process. ApiWsUiSystray upgrades the request,
 * makes the connection the single current tray, greets it with its colour and language, then reads
 * JSON commands until a read fails. SetSysTrayIcon and sendQrcodeConnectDisable push state to
 * whichever tray is current and do nothing when there is none; the shared pointer, and each write
 * through it, is used only under systrayMux.
 */
#include "server/systray.h"

#include "app/lifecycle.h"
#include "common/json_util.h"
#include "common/log.h"
#include "server/install.h"
#include "server/page_events.h"
#include "server/server_env.h"
#include "state/info.h"

namespace quillo {

namespace asio = boost::asio;

std::mutex systrayMux;

namespace {
std::shared_ptr<WsConn> wsSystrayConn;  // guarded by systrayMux
}

// Only forgets the pointer and leaves the connection open. The identity check at the end of
// ApiWsUiSystray then leaves the slot alone.
void dropTrayConnection() {
  std::lock_guard lock(systrayMux);
  wsSystrayConn.reset();
}

// Both calls in this file hold systrayMux, so the lock order here is systrayMux first, then the
// record's lock.
std::string trayColor() {
  return info.Read([](const InfoFields& f) {
    if (!f.serverSocket) return "grey";
    return f.isPhoneConnected ? "green" : "red";
  });
}

void SetSysTrayIcon() {
  std::lock_guard lock(systrayMux);
  if (wsSystrayConn) WsResponseJson(wsSystrayConn, boost::json::object{{"TRAY_COLOR", trayColor()}});
}

void sendQrcodeConnectDisable() {
  std::lock_guard lock(systrayMux);
  if (wsSystrayConn) WsResponseJson(wsSystrayConn, boost::json::object{{"QRCODE_CONNECT_ENABLE", false}});
}

asio::awaitable<void> ApiWsUiSystray(HttpCtx& ctx) {
  Log("ApiWsUiSystray", " websocket start ...");
  auto up = co_await ctx.upgrade();
  if (!up.conn) {
    Log("ApiWsUiSystray", " upgrade : ", up.err.message());
    co_return;
  }
  {
    std::lock_guard lock(systrayMux);
    if (wsSystrayConn) {
      // The newest tray wins; the older one ends when its read fails.
      Log("ApiWsUiSystray", " force disconnect peer");
      wsSystrayConn->closeNetwork();
    }
    wsSystrayConn = up.conn;
    auto lang = info.Read([](const InfoFields& f) { return f.Lang; });
    // The greeting goes out inside the lock, so no colour update from SetSysTrayIcon can reach the
    // new tray ahead of START.
    WsResponseJson(up.conn, boost::json::object{{"START", ""}, {"TRAY_COLOR", trayColor()}, {"LANG", lang}});
  }
  for (;;) {
    auto m = co_await up.conn->readMessage();
    if (m.ec) {
      Log("ApiWsUiSystray", " read : ", m.ec.message());
      break;
    }
    Log("ApiWsUiSystray", "recv : ", m.data);
    boost::system::error_code ec;
    auto v = boost::json::parse(m.data, ec);
    // A bad message is skipped and the channel stays open.
    if (ec || !v.is_object()) {
      Log("ApiWsUiSystray", " -> parse error : ", ec ? ec.message() : std::string("not a JSON object"));
      continue;
    }
    const auto& obj = v.get_object();
    // Each key is tested on its own, so one message can trigger several actions in this order.
    if (jsonString(obj, "OPEN_DASHBOARD")) OpenDashBoard_("dashboard.html");
    if (jsonString(obj, "OPEN_QRCODE_CONNECT")) {
      if (mainHooks().OpenQrcodeConnect) {
        mainHooks().OpenQrcodeConnect(true);
      } else {
        Log("OpenQrcodeConnect: not available in this build");
      }
    }
    if (jsonString(obj, "QUIT")) terminateAppAsync(terminationPageUrl(), false);
  }
  up.conn->closeNetwork();
  std::lock_guard lock(systrayMux);
  // The slot is cleared only if no newer tray has taken it in the meantime.
  if (wsSystrayConn == up.conn) wsSystrayConn.reset();
}

}  // namespace quillo
