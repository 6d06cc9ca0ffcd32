#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "relay/e2e.h"
#include "server/ws_conn.h"

namespace quillo {

// What a phone message sets in motion outside the relay connection. The
// defaults call the program's own parts; tests put recorders in their place.
struct DispatchActions {
  // The value, whether the frame was binary, and the frame as received.
  std::function<void(const std::string& text, bool binary, const std::string& frame)> pasteText;
  std::function<void(const std::string& dataUrl, bool binary, const std::string& frame)> pasteImage;
  // The text, whether the reply is to be encrypted, and the connection to answer on.
  std::function<void(const std::string& text, bool encrypted, const std::shared_ptr<WsConn>& conn)> Chi_TradToSimp;
  std::function<void(const std::string& text, bool encrypted, const std::shared_ptr<WsConn>& conn)> Chi_SimpToTrad;
  // True when an entry was removed.
  std::function<bool(const std::string& text)> delHistory;
  std::function<void()> saveConfig;
  std::function<void()> QrcodeConnectClosed;
  // A page event for the open shell page.
  std::function<void(const boost::json::object& event)> redirectIndex;
  std::function<void(const boost::json::object& message)> quotaExcesseScreen;
  std::function<void()> SetSysTrayIcon;
};
DispatchActions& dispatchActions();

// The end-to-end keys of this run: ours (replaced at every key exchange) and the phone's.
struct E2eKeys {
  RsaKey p2pHostPrivateKey;
  RsaKey p2pPonePublicKey;
};
E2eKeys e2eKeys();
void setE2eKeys(E2eKeys keys);

// Compares dotted version numbers component by component (a missing one is 0).
// A text that is not a dotted number compares below everything.
int compareVersions(const std::string& a, const std::string& b);

// Handles one frame from the phone; false when the reader must end (quota excess).
boost::asio::awaitable<bool> dispatchPhoneMessage(std::string frame, bool binary, std::shared_ptr<WsConn> conn);

// The reader task of one relay connection: reads and dispatches until the
// connection ends, then clears it and wakes the connection task.
boost::asio::awaitable<void> relayReader(std::shared_ptr<WsConn> conn);

// The frame as logged: texts, pictures and key material left out.
std::string redactFrame(const boost::json::object& obj);

}  // namespace quillo
