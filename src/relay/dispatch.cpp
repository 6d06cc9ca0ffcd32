/*
 * Turns each frame the phone sends through the relay into an action. relayReader awaits
 * dispatchPhoneMessage for each frame before reading the next, so frames are handled one at a time
 * in arrival order. Dispatch parses the JSON, logs a redacted copy, picks the first recognised
 * member and records the phone's sequence number in info. It then calls the matching
 * DispatchActions hook, decrypting end-to-end pieces with keys kept under keysMu. A CONNECTED
 * frame from a new enough phone runs the key exchange that fills those keys.
 */
#include "relay/dispatch.h"

#include <boost/json.hpp>

#include "app/lifecycle.h"
#include "common/clock.h"
#include "common/json_util.h"
#include "common/lists.h"
#include "common/log.h"
#include "common/runtime.h"
#include "server/http_c.h"
#include "server/relay_link.h"
#include "state/info.h"

namespace quillo {
namespace json = boost::json;

namespace {

// keys is only touched under keysMu; e2eKeys() hands out a copy, so a key a caller holds stays
// alive even after a key exchange replaces it.
std::mutex keysMu;
E2eKeys keys;

enum class Kind { String, Number, Strings };

// Strings only checks for an array; whether its elements are strings is left to decryptPieces. An
// absent key gives false for every kind.
bool hasKind(const json::object& o, const char* key, Kind kind) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  const auto& v = it->value();
  switch (kind) {
    case Kind::String: return v.is_string();
    case Kind::Number: return v.is_number();
    case Kind::Strings: return v.is_array();
  }
  return false;
}

// Members whose values are the user's texts, pictures or history.
bool isContentKey(std::string_view key) {
  static const char* keys[] = {"TEXT", "TEXT_ENCRYPTED", "IMAGE", "IMAGE_ENCRYPTED", "CHI_TRAD_SIMP",
                               "CHI_TRAD_SIMP_ENCRYPTED", "CHI_SIMP_TRAD", "CHI_SIMP_TRAD_ENCRYPTED",
                               "DEL_HISTORY", "DEL_HISTORY_ENCRYPTED"};
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

// An empty part ("", "1..2", "1."), a non-digit or a part over 18 digits gives nothing; 18 digits
// stay below the int64_t limit, so stoll cannot overflow. "1.10.0" gives {1, 10, 0}.
std::optional<std::vector<int64_t>> versionParts(const std::string& v) {
  std::vector<int64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 18) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    parts.push_back(std::stoll(part));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Decrypts the pieces with our key; nothing when there is no key or a piece is not a text.
std::optional<std::string> decryptPieces(const json::value& v, const char* key) {
  auto pieces = interfaceArrayToStringArray(v.get_array());
  if (!pieces) {
    Log("EstablishSocketConnection", key, ": a piece is not a string; message skipped");
    return std::nullopt;
  }
  // Works on a copy of the keys, so keysMu is not held while decrypting.
  RsaKey priv = e2eKeys().p2pHostPrivateKey;
  if (!priv) {
    Log("EstablishSocketConnection", key, ": no key exchanged yet; message ignored");
    return std::nullopt;
  }
  return DecryptBase64ToBytes(*pieces, priv);
}

void sendSettings(const std::shared_ptr<WsConn>& conn) {
  json::object settings;
  info.Read([&](const InfoFields& f) {
    settings["HistoryLimit"] = f.HistoryLimit;
    settings["IsTrimKeyStroke"] = f.IsTrimKeyStroke;
  });
  json::object reply;
  reply["SET_PHONE_SETTINGS"] = std::move(settings);
  WsResponseJson(conn, reply);
}

std::vector<std::string> history() {
  // An unset history is answered as an empty list.
  return info.Read([](const InfoFields& f) { return f.History.value_or(std::vector<std::string>{}); });
}

// The key exchange for a phone of version 1.0 or later.
boost::asio::awaitable<void> keyExchange(const json::object& msg, std::shared_ptr<WsConn> conn) {
  // Both keys are stored before the reply goes out, so an encrypted frame the phone sends after
  // receiving our key finds the matching private key in place.
  auto& act = dispatchActions();
  if (act.QrcodeConnectClosed) act.QrcodeConnectClosed();
  int64_t port = info.Read([](const InfoFields& f) { return f.currentListenPort; });
  if (act.redirectIndex) act.redirectIndex(json::object{{"iframe", "dashboard.html?port=" + std::to_string(port)}});
  if (auto pem = jsonString(msg, "P2P_PUBLIC_KEY")) {
    auto parsed = ParsePublicKeyFromPemStr(*pem);
    std::lock_guard lock(keysMu);
    // A PEM that fails to parse clears the phone key rather than keeping the previous one.
    keys.p2pPonePublicKey = parsed.err ? nullptr : parsed.value;
  }
  // Key generation takes a while: keep it off the network thread.
  RsaKey pair = co_await offload([] { return GenerateKeyPair(1024); });
  {
    std::lock_guard lock(keysMu);
    keys.p2pHostPrivateKey = pair;
  }
  auto pem = PublicKeyToPemStr(pair);
  json::object reply;
  info.Read([&](const InfoFields& f) {
    reply["MSG_SEQ"] = f.phoneMsgSeq;
    reply["P2P_PUBLIC_KEY"] = pem.err ? std::string() : pem.value;
    reply["SET_SEND_ENABLE"] = f.isPhoneSendEnable;
  });
  WsResponseJson(conn, reply);
}

}  // namespace

DispatchActions& dispatchActions() {
  static DispatchActions a;
  return a;
}

E2eKeys e2eKeys() {
  std::lock_guard lock(keysMu);
  return keys;
}

void setE2eKeys(E2eKeys k) {
  std::lock_guard lock(keysMu);
  keys = std::move(k);
}

// Missing parts count as 0, so "1.0" equals "1" and "1.0.0". "1.2" is below "1.10" because 2 < 10.
// An unparsable version is below any parsable one, and two unparsable ones compare equal.
int compareVersions(const std::string& a, const std::string& b) {
  auto pa = versionParts(a), pb = versionParts(b);
  if (!pa || !pb) return pa ? 1 : (pb ? -1 : 0);
  size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Only the listed content members are replaced: a string by its length, e.g. "<12 bytes>", an
// array by its piece count; every other member is copied as is.
std::string redactFrame(const json::object& obj) {
  json::object shown;
  for (const auto& m : obj) {
    if (isContentKey(m.key())) {
      const auto& v = m.value();
      if (v.is_string()) shown[m.key()] = "<" + std::to_string(v.get_string().size()) + " bytes>";
      else if (v.is_array()) shown[m.key()] = "<" + std::to_string(v.get_array().size()) + " pieces>";
      else shown[m.key()] = m.value();
    } else {
      shown[m.key()] = m.value();
    }
  }
  return json::serialize(shown);
}

boost::asio::awaitable<bool> dispatchPhoneMessage(std::string frame, bool binary, std::shared_ptr<WsConn> conn) {
  auto& act = dispatchActions();
  boost::system::error_code ec;
  json::value parsed = json::parse(frame, ec);
  // A literal null is treated as an empty object, which matches no branch. Any other non-object is
  // logged and skipped. Both keep the reader running.
  if (ec || !(parsed.is_object() || parsed.is_null())) {
    Log("EstablishSocketConnection", " -> parse error : ", ec ? ec.message() : std::string("not a JSON object"));
    co_return true;
  }
  json::object msg = parsed.is_object() ? std::move(parsed.get_object()) : json::object{};
  Log("EstablishSocketConnection recv: " + redactFrame(msg));

  // OutputMode outside 1..3 is reset to 1 in the same write that reads the send switch.
  bool sendEnable = info.Write([](InfoFields& f) {
    if (f.OutputMode < 1 || f.OutputMode > 3) f.OutputMode = 1;
    return f.isPhoneSendEnable;
  });
  const bool hasS = hasKind(msg, "S", Kind::Number);
  // An entry with S takes the sequence number as soon as key and S are found.
  auto sequenced = [&](const char* key, Kind kind) {
    if (!hasKind(msg, key, kind) || !hasS) return false;
    int64_t s = jsonInt(msg, "S").value_or(0);
    info.Write([&](InfoFields& f) { f.phoneMsgSeq = s; });
    return true;
  };
  // Reached only after hasKind confirmed the member and its type, so at and get_string do not
  // throw.
  auto value = [&](const char* key) -> const json::value& { return msg.at(key); };
  auto text = [&](const char* key) { return std::string(value(key).get_string()); };

  if (hasKind(msg, "CONNECTED", Kind::String)) {
    // A phone reporting a version below 1.0, or one that does not parse, gets no key exchange; the
    // config is saved either way.
    if (compareVersions(text("CONNECTED"), "1.0") >= 0) co_await keyExchange(msg, conn);
    if (act.saveConfig) act.saveConfig();
  } else if (hasKind(msg, "QUOTA_EXCESS", Kind::Number)) {
    if (act.QrcodeConnectClosed) act.QrcodeConnectClosed();
    if (act.quotaExcesseScreen) act.quotaExcesseScreen(msg);
    // false makes relayReader stop reading and drop the connection.
    co_return false;
  } else if (sequenced("GET_PHONE_SETTINGS", Kind::Number)) {
    sendSettings(conn);
  } else if (sequenced("GET_HISTORY_LIST", Kind::Number)) {
    json::array list;
    for (const auto& h : history()) list.emplace_back(h);
    WsResponseJson(conn, json::object{{"SET_HISTORY_LIST", std::move(list)}});
  } else if (sequenced("GET_HISTORY_LIST_ENCRYPTED", Kind::Number)) {
    RsaKey phoneKey = e2eKeys().p2pPonePublicKey;
    if (!phoneKey) {
      Log("EstablishSocketConnection", "GET_HISTORY_LIST_ENCRYPTED", ": no phone key; not answered");
    } else {
      json::array list;
      // Each entry becomes an array of base64 pieces of at most 62 plaintext bytes, e.g. a
      // 130-byte entry gives 3 pieces (62, 62, 6).
      for (const auto& h : history()) {
        json::array pieces;
        for (auto& p : EncrpytBytesToBase64(h, phoneKey)) pieces.emplace_back(p);
        list.push_back(std::move(pieces));
      }
      WsResponseJson(conn, json::object{{"SET_HISTORY_LIST_ENCRYPTED", std::move(list)}});
    }
  } else if (sequenced("IMAGE", Kind::String) && sendEnable) {
    if (act.pasteImage) act.pasteImage(text("IMAGE"), binary, frame);
  } else if (sequenced("IMAGE_ENCRYPTED", Kind::Strings) && sendEnable) {
    auto plain = co_await offload([&] { return decryptPieces(value("IMAGE_ENCRYPTED"), "IMAGE_ENCRYPTED"); });
    if (plain && act.pasteImage) act.pasteImage(*plain, binary, frame);
  } else if (sequenced("TEXT", Kind::String) && sendEnable) {
    // The paste is awaited, so the captured references stay valid and the next frame is read only
    // after it finishes.
    if (act.pasteText) co_await offload([&] { act.pasteText(text("TEXT"), binary, frame); });
  } else if (sequenced("TEXT_ENCRYPTED", Kind::Strings) && sendEnable) {
    auto plain = decryptPieces(value("TEXT_ENCRYPTED"), "TEXT_ENCRYPTED");
    if (plain && act.pasteText) co_await offload([&] { act.pasteText(*plain, binary, frame); });
  } else if (sequenced("CHI_TRAD_SIMP", Kind::String) && sendEnable) {
    if (act.Chi_TradToSimp) act.Chi_TradToSimp(text("CHI_TRAD_SIMP"), false, conn);
  } else if (sequenced("CHI_TRAD_SIMP_ENCRYPTED", Kind::Strings) && sendEnable) {
    auto plain = decryptPieces(value("CHI_TRAD_SIMP_ENCRYPTED"), "CHI_TRAD_SIMP_ENCRYPTED");
    if (plain && act.Chi_TradToSimp) act.Chi_TradToSimp(*plain, true, conn);
  } else if (sequenced("CHI_SIMP_TRAD", Kind::String) && sendEnable) {
    if (act.Chi_SimpToTrad) act.Chi_SimpToTrad(text("CHI_SIMP_TRAD"), false, conn);
  } else if (sequenced("CHI_SIMP_TRAD_ENCRYPTED", Kind::Strings) && sendEnable) {
    auto plain = decryptPieces(value("CHI_SIMP_TRAD_ENCRYPTED"), "CHI_SIMP_TRAD_ENCRYPTED");
    if (plain && act.Chi_SimpToTrad) act.Chi_SimpToTrad(*plain, true, conn);
  } else if (sequenced("DEL_HISTORY", Kind::String)) {
    if (act.delHistory && act.delHistory(text("DEL_HISTORY")) && act.saveConfig) act.saveConfig();
  } else if (sequenced("DEL_HISTORY_ENCRYPTED", Kind::Strings)) {
    auto plain = decryptPieces(value("DEL_HISTORY_ENCRYPTED"), "DEL_HISTORY_ENCRYPTED");
    if (plain && act.delHistory && act.delHistory(*plain) && act.saveConfig) act.saveConfig();
  } else if (sequenced("REPLY_PHONE_INFO", Kind::String)) {
    // Offered without waiting: a late or unasked answer is dropped.
    if (!text("REPLY_PHONE_INFO").empty()) apiPhoneInfoChannel().try_send(boost::system::error_code{}, msg);
  } else if (sequenced("D", Kind::String)) {
    if (!text("D").empty()) apiPhoneRoundTripIntervalChannel().try_send(boost::system::error_code{}, true);
  } else if (hasKind(msg, "A", Kind::Number)) {
    DailyUsage u;
    // Usage members that are absent or not numbers count as 0; the quotas come from the last
    // channel reply.
    auto num = [&](const char* k) { return hasKind(msg, k, Kind::Number) ? jsonInt(msg, k).value_or(0) : 0; };
    u.DailyUsageDuration = num("A");
    u.DailyUsageData = num("B");
    u.DailyUsageImageData = num("F");
    u.DailySessionCount = num("C");
    info.Read([&](const InfoFields& f) {
      u.DailyDurationQuota = f.dailyDurationQuota;
      u.DailyDataUsageQuota = f.dailyDataUsageQuota;
      u.DailyImageDataUsageQuota = f.dailyImageDataUsageQuota;
    });
    u.Timestamp = getTimeStamp();
    apiDailyUsageChannel().try_send(boost::system::error_code{}, u);
  }

  // Checked after whichever branch ran (QUOTA_EXCESS excepted), so INFO can ride along with
  // another member.
  if (auto state = jsonString(msg, "INFO")) {
    if (*state == "PHONE_CONNECTED" || *state == "PHONE_DISCONNECTED") {
      bool connected = *state == "PHONE_CONNECTED";
      info.Write([&](InfoFields& f) { f.isPhoneConnected = connected; });
      if (act.SetSysTrayIcon) act.SetSysTrayIcon();
    }
  }
  co_return true;
}

boost::asio::awaitable<void> relayReader(std::shared_ptr<WsConn> conn) {
  for (;;) {
    WsMessage m = co_await conn->readMessage();
    if (m.ec) {
      Log("EstablishSocketConnection", " read:", m.ec.message());
      break;
    }
    if (!co_await dispatchPhoneMessage(std::move(m.data), m.binary, conn)) break;
  }
  // The connection is cleared from info only while it is still the current one, so a newer
  // connection stored meanwhile is left alone. The final signal wakes connectionTask to pause and
  // reconnect.
  conn->closeNetwork();
  info.Write([&](InfoFields& f) {
    if (f.serverSocket == conn) f.serverSocket.reset();
    f.isPhoneConnected = false;
  });
  if (dispatchActions().SetSysTrayIcon) dispatchActions().SetSysTrayIcon();
  sendBoolSignal(&socketReconnectChan, true);
}

}  // namespace quillo
