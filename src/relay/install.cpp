/*
 * Fills the hook tables that the main process, the phone-message dispatcher, the output layer and
 * the relay link call through. Each entry is bound to a function from the relay, pairing, output,
 * Chinese-conversion or tray code. installRelay only stores these callables and runs none of them,
 * so each one later runs on whatever thread calls its table. The only state held by an entry is
 * the phone connection captured in a reply callback.
 */
#include "relay/install.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/lifecycle.h"
#include "common/runtime.h"
#include "relay/channel.h"
#include "relay/dispatch.h"
#include "relay/pairing.h"
#include "relay/websites.h"
#include "output/chinese.h"
#include "output/image_output.h"
#include "output/output.h"
#include "output/text_output.h"
#include "server/http_c.h"
#include "server/output_socket.h"
#include "server/page_events.h"
#include "server/relay_link.h"
#include "server/systray.h"
#include "state/config.h"
#include "state/info.h"

namespace quillo {

void installRelay() {
  auto& hooks = mainHooks();
  hooks.testPhoneWebSites = [] {
    // Blocks the caller: the host test is spawned on the runtime's io context and get() waits on
    // its future. Calling this from the only thread running that context would never return,
    // because the coroutine needs that thread to make progress.
    return boost::asio::co_spawn(runtime().io(), testPhoneWebSites(), boost::asio::use_future).get();
  };
  hooks.EstablishSocketConnectionLoop = EstablishSocketConnectionLoop;
  // The empty strings make OpenQrcodeConnect fall back to the phone host and the phone termination
  // path from info. The exit JS and exit URL stay empty.
  hooks.OpenQrcodeConnect = [](bool isInternal) { OpenQrcodeConnect("", "", "", "", "", isInternal); };
  hooks.QrcodeConnectClosed = QrcodeConnectClosed;
  registerPairingRoutes();

  auto& act = dispatchActions();
  act.saveConfig = [] { SaveConfig(info); };
  act.QrcodeConnectClosed = QrcodeConnectClosed;
  act.redirectIndex = [](const boost::json::object& event) {
    RedirectPollingEvent(indexPollingInfo, clientIndexWs(), event);
  };
  act.quotaExcesseScreen = quotaExcesseScreen;
  act.pasteText = [](const std::string& text, bool binary, const std::string& frame) {
    pasteText(text, binary ? FrameType::Binary : FrameType::Text, frame);
  };
  act.pasteImage = [](const std::string& dataUrl, bool binary, const std::string& frame) {
    pasteImage(dataUrl, binary ? FrameType::Binary : FrameType::Text, frame);
  };
  // Builds a per-request callback that holds the connection's shared_ptr. The conversion result is
  // written back on the connection the request came in on, and that connection object stays alive
  // until the callback is dropped.
  auto replyOn = [](const std::shared_ptr<WsConn>& conn) {
    return [conn](const boost::json::object& reply) { WsResponseJson(conn, reply); };
  };
  act.Chi_TradToSimp = [replyOn](const std::string& text, bool encrypted, const std::shared_ptr<WsConn>& conn) {
    Chi_TradToSimp(text, encrypted, replyOn(conn));
  };
  act.Chi_SimpToTrad = [replyOn](const std::string& text, bool encrypted, const std::shared_ptr<WsConn>& conn) {
    Chi_SimpToTrad(text, encrypted, replyOn(conn));
  };
  act.delHistory = [](const std::string& text) { return quillo::delHistory(text); };

  // Output answers the phone under its key and forwards frames to the local output socket.
  auto& out = outputDeps();
  // Yields nullopt when no phone public key is held, so the output code can tell "no key" apart
  // from an encryption result.
  out.EncrpytBytesToBase64 = [](std::string_view bytes) -> std::optional<std::vector<std::string>> {
    RsaKey phoneKey = e2eKeys().p2pPonePublicKey;
    if (!phoneKey) return std::nullopt;
    return EncrpytBytesToBase64(bytes, phoneKey);
  };
  out.forwardToOutput = [](FrameType type, std::string_view frame) {
    sendToOutputSocket(std::string(frame), type == FrameType::Binary);
  };
  act.SetSysTrayIcon = SetSysTrayIcon;

  auto& relay = relayHooks();
  relay.BreakSocketConnection = BreakSocketConnection;
  // nullopt when no measurement has been stored or it had no hosts; otherwise an array per host
  // for the path, empty for an unknown path.
  relay.measuredSites = [](const std::string& path) -> std::optional<boost::json::array> {
    auto ws = currentWebSites();
    if (!ws || ws->Sites.empty()) return std::nullopt;
    return ws->sitesJson(path);
  };
}

}  // namespace quillo
