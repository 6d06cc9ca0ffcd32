#pragma once

// The main process's end of the tray channel.

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/server.h"

namespace quillo {

// Guards wsSystrayConn and every write to it.
extern std::mutex systrayMux;

boost::asio::awaitable<void> ApiWsUiSystray(HttpCtx& ctx);

// "grey" without relay connection, else "green" with a phone, "red" without.
std::string trayColor();
// Sends the colour to the tray, if one is connected.
void SetSysTrayIcon();
// Disables the tray's pairing entry (the relay service refused a channel).
void sendQrcodeConnectDisable();

}  // namespace quillo
