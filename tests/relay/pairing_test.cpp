/*
 * Integration tests of the phone pairing routes on the local HTTP server. They cover the phone URL
 * and its check values, shortening through a TLS test peer, the end-of-pairing messages on the QR
 * code WebSocket, the phone info round trip and the send switch. The fixture replaces
 * serverEnv().fork with a recorder that starts a sleeping child for each window, points the
 * shortener host at the peer, installs the routes and server, and reads back the port the server
 * took. The recorded windows persist across tests and are killed in TearDown.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include "app/lifecycle.h"
#include "relay/dispatch.h"
#include "relay/pairing.h"
#include "relay_test_env.h"
#include "server/http_c.h"
#include "server/install.h"
#include "server/relay_link.h"
#include "server/server_env.h"
#include "server_support.h"
#include "tls_peer.h"

using namespace quillo;
using namespace std::chrono_literals;
namespace json = boost::json;
using relaytest::Reply;
using relaytest::Request;
using relaytest::TlsPeer;

namespace {

// File-scope so they outlive each fixture; forkMu guards both vectors, which grow over the whole
// process.
std::mutex forkMu;
std::vector<std::vector<std::string>> forked;
std::vector<std::shared_ptr<platform::ChildProcess>> windows;

// The local server on a free port, with pairing routes and recorded window starts.
class PairingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each window start records its arguments and spawns "sleep 60", so a test can tell whether
    // the window was killed.
    serverEnv().fork = [](const std::vector<std::string>& args) {
      ForkInfo fi;
      fi.Args = args;
      fi.Child = platform::spawnProcess("sleep", {"sleep", "60"}, "").value;
      std::lock_guard lock(forkMu);
      forked.push_back(args);
      windows.push_back(fi.Child);
      return fi;
    };
    info.Write([&](InfoFields& f) {
      f.currentListenPort = 0;
      f.wsServerHost = "relay.quillo.example:443";
      f.shortenUrlHost = shortener.host();
      f.phoneHost = "https://web.quillo.example/en/phone.html";
      f.phoneTerminationPath = "https://web.quillo.example/en/phoneTerminated.html";
      f.tokenInternal = "internal-token";
      f.outdateUrl = "http://127.0.0.1:1/hostOutdated.html";
    });
    registerPairingRoutes();
    installServer();
    HttpHandlers();
    // currentListenPort was set to 0 above, so a non-zero value shows the server bound a port.
    port = static_cast<uint16_t>(info.Read([](const InfoFields& f) { return f.currentListenPort; }));
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    for (auto& w : windows) w->kill();
  }
  json::object getJson(const std::string& target) {
    return json::parse(servertest::get(port, target).body).as_object();
  }

  std::mutex mu;
  // The reply the shortener sends; tests swap it under mu while the server may be reading it.
  std::string shortenReply = R"({"status":"ok","url":"/s/abc"})";
  std::vector<std::string> shortenTargets;
  // It records every request target and answers with the current shortenReply; its certificate
  // comes from the test CA trusted through QL_CA_FILE.
  TlsPeer shortener{relaytest::pki(), [this](const Request& r) {
                      std::lock_guard lock(mu);
                      shortenTargets.push_back(r.target);
                      Reply reply;
                      reply.body = shortenReply;
                      return reply;
                    }};
  uint16_t port = 0;
};

// The first 4 base64 characters of the SHA-256 digest, which encode its first 3 bytes.
std::string sha256Base64Prefix(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, md, 32);
  return std::string(reinterpret_cast<char*>(b64), 4);
}

// The first 2 digest bytes as 4 lowercase hex digits; the fifth char holds the NUL.
std::string sha256HexPrefix(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  char hex[5];
  snprintf(hex, sizeof hex, "%02x%02x", md[0], md[1]);
  return hex;
}

// Form-style query escaping for expected URLs: unreserved characters stay, a space becomes '+',
// and every other byte becomes uppercase %XX.
std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

TEST(PhoneUrl, CheckValuesAndParameterOrder) {
  info.Write([](InfoFields& f) { f.wsServerHost = "relay.quillo.example:443"; });
  // The parameters come in alphabetical order. The base's own query is followed by a second '?'. h
  // hashes machine id, token, WebSocket URL and timestamp, concatenated.
  std::string url = buildPhoneUrl("https://web.quillo.example/en/phone.html?x=1", "", "https://a b/", 1765432109876);
  const std::string ws = "wss://relay.quillo.example:443/channelByPhone";
  std::string h = sha256Base64Prefix("test-machine0123456789abcdef" + ws + "1765432109876");
  EXPECT_EQ(url, "https://web.quillo.example/en/phone.html?x=1?exitJs=&exitUrl=https%3A%2F%2Fa+b%2F&h=" + escape(h) +
                     "&id=test-machine&t=1765432109876&token=0123456789abcdef&ws=" + escape(ws));
  EXPECT_NE(url.find("ws=wss%3A%2F%2Frelay.quillo.example%3A443%2FchannelByPhone"), std::string::npos);
  // Any change of an input changes check value 1.
  EXPECT_EQ(buildPhoneUrl("p", "", "", 1765432109877).find("h=" + escape(h) + "&"), std::string::npos);
  // Check value 2 is the hex prefix of SHA-256 over the concatenated inputs.
  EXPECT_EQ(shortenCheckValue("m", "u"), sha256HexPrefix("mu"));
}

TEST_F(PairingTest, ShortensThePhoneUrl) {
  auto reply = getJson("/api/phoneConnectUrl?phoneUrl=https%3A%2F%2Fp.example%2Fphone.html&phoneExitUrl=x");
  // The link is the shortener's host plus the path it returned.
  EXPECT_EQ(reply.at("url").as_string(), "https://" + shortener.host() + "/s/abc");
  std::string target;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(shortenTargets.size(), 1u);
    target = shortenTargets[0];
  }
  // h, key, url in that order; check value 2 over the machine id and the whole phone URL.
  ASSERT_EQ(target.rfind("/s/new?h=", 0), 0u);
  size_t urlAt = target.find("&url=");
  // The url parameter, unescaped, is the full phone URL that check value 2 must cover.
  std::string phoneUrl = *queryUnescape(target.substr(urlAt + 5));
  EXPECT_EQ(target.substr(0, urlAt), "/s/new?h=" + sha256HexPrefix("test-machine" + phoneUrl) + "&key=test-machine");
  EXPECT_EQ(phoneUrl.rfind("https://p.example/phone.html?exitJs=&exitUrl=x&h=", 0), 0u) << phoneUrl;

  // A reply that is not JSON, or whose url is not a string, yields an empty link rather than an
  // error.
  struct Case { const char* shortener; const char* url; } cases[] = {
      {R"({"status":"ok","url":5})", ""},  // not a valid reply: no link rather than no answer
      {"not json", ""},
      {R"({"status":"ok","url":"/s/xyz"})", "/s/xyz"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      shortenReply = c.shortener;
    }
    std::string want = *c.url ? "https://" + shortener.host() + c.url : "";
    EXPECT_EQ(getJson("/api/phoneConnectUrl").at("url").as_string(), want) << c.shortener;
  }
  // Once the quota is used up, the route answers with the outdated-version error.
  info.Write([](InfoFields& f) { f.isOutOfQuota = true; });
  EXPECT_EQ(json::serialize(getJson("/api/phoneConnectUrl")), R"({"error":"version outdate"})");
}

TEST_F(PairingTest, RefusedShortenerEndsTheProgramOnTheOutdatedPage) {
  {
    std::lock_guard lock(mu);
    shortenReply = R"({"status":"old","reason":"update"})";
  }
  std::promise<void> ended;
  // The exit is caught, not performed; the promise completes when the program would end.
  setExitForTest([&](int) { ended.set_value(); });
  std::string opened;
  serverEnv().openBrowser = [&](const std::string& url) { opened = url; };
  // Detached so the test waits on the exit, not on the request's reply.
  std::thread([this] { servertest::get(port, "/api/phoneConnectUrl"); }).detach();
  ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(opened, "http://127.0.0.1:1/hostOutdated.html");
}

TEST_F(PairingTest, EndOfPairingMessages) {
  // A redirect: the window stays.
  servertest::WsClient first(port, "/api/wsQrcodeConnect");
  ASSERT_TRUE(first.open());
  // The internal token and exit URL come through here; the window is started with the server's
  // address and a URL carrying the token and the escaped termination page.
  getJson("/api/qrcodeConnect?exitUrl=http%3A%2F%2F127.0.0.1%2Fdone.html&isInternal=internal-token");
  {
    std::lock_guard lock(forkMu);
    ASSERT_EQ(forked.size(), 1u);
    EXPECT_EQ(forked[0][0], "walk_openQrcodeWindow");
    EXPECT_EQ(forked[0][2], "127.0.0.1:" + std::to_string(port));
    EXPECT_NE(forked[0][3].find("isInternal=internal-token"), std::string::npos);
    EXPECT_NE(forked[0][3].find("phoneExitUrl=https%3A%2F%2Fweb.quillo.example%2Fen%2FphoneTerminated.html"),
              std::string::npos);
  }
  QrcodeConnectClosed();
  // The exit URL gets the server's port appended before the socket closes.
  EXPECT_EQ(first.read(), R"({"redirect":"http://127.0.0.1/done.html?port=)" + std::to_string(port) + "\"}");
  EXPECT_FALSE(first.read());  // closed
  EXPECT_EQ(::kill(windows[0]->pid(), 0), 0);  // left to the listener

  // A script.
  servertest::WsClient second(port, "/api/wsQrcodeConnect");
  // An exitJs given to the phone URL route turns the next close into a script message.
  getJson("/api/phoneConnectUrl?exitJs=window.close()");
  QrcodeConnectClosed();
  EXPECT_EQ(second.read(), R"x({"javascript":"window.close()"})x");

  // Nothing set: terminate, and the window that belonged to the listener ends.
  getJson("/api/qrcodeConnect");
  servertest::WsClient third(port, "/api/wsQrcodeConnect");
  // A newer listener ends the older one first.
  servertest::WsClient fourth(port, "/api/wsQrcodeConnect");
  EXPECT_EQ(third.read(), R"({"terminate":true})");
  QrcodeConnectClosed();
  EXPECT_EQ(fourth.read(), R"({"terminate":true})");
  // The window is killed; wait reports it in shell style as 128 plus the signal number.
  EXPECT_EQ(windows[1]->wait(), 128 + SIGKILL);
  // The route's body is already compact JSON, and no events remain once pairing has ended.
  EXPECT_EQ(json::serialize(getJson("/api/eventQrcode")), servertest::get(port, "/api/eventQrcode").body);
  EXPECT_EQ(getJson("/api/eventQrcode").at("events").as_array().size(), 0u);
}

TEST_F(PairingTest, PhoneInfoAndSendSwitch) {
  info.Write([](InfoFields& f) { f.isPhoneConnected = false; });
  // Not connected gives phoneDisconnected; connected without a server socket gives
  // hostDisconnected.
  EXPECT_EQ(json::serialize(getJson("/api/phoneInfo")), R"({"error":"phoneDisconnected"})");
  info.Write([](InfoFields& f) {
    f.isPhoneConnected = true;
    f.serverSocket.reset();
  });
  EXPECT_EQ(json::serialize(getJson("/api/phoneInfo")), R"({"error":"hostDisconnected"})");

  servertest::RelayPair relay(runtime().io().get_executor());
  info.Write([&](InfoFields& f) {
    f.serverSocket = relay.near();
    f.phoneMsgSeq = 17;
  });
  phoneInfoWait() = 300ms;
  EXPECT_EQ(json::serialize(getJson("/api/phoneInfo")), R"({"error":"timeout"})");
  // The request sends the current sequence as a string and times out after phoneInfoWait.
  EXPECT_EQ(relay.readFar(), R"({"GET_PHONE_INFO":"17"})");
  // A late answer does not stall the reader.
  EXPECT_TRUE(relaytest::runIo(dispatchPhoneMessage(R"({"REPLY_PHONE_INFO":"17","S":17})", false, relay.near())));

  phoneInfoWait() = 10s;
  auto asked = std::async(std::launch::async, [&] { return servertest::get(port, "/api/phoneInfo").body; });
  EXPECT_EQ(relay.readFar(), R"({"GET_PHONE_INFO":"17"})");
  // An answer for another question is dropped; the matching one comes back in key order.
  relaytest::runIo(dispatchPhoneMessage(R"({"REPLY_PHONE_INFO":"16","S":17})", false, relay.near()));
  // Only the answer whose value matches the asked sequence "17" is handed over; the reply is
  // re-serialized with its keys sorted.
  relaytest::runIo(dispatchPhoneMessage(R"({"S":17,"REPLY_PHONE_INFO":"17","Agent":"x"})", false, relay.near()));
  EXPECT_EQ(asked.get(), R"({"Agent":"x","REPLY_PHONE_INFO":"17","S":17})");

  // The send switch.
  info.Write([](InfoFields& f) { f.isPhoneSendEnable = true; });
  // A value that does not parse leaves the switch on; "0" turns it off and tells the phone.
  EXPECT_EQ(servertest::postForm(port, "/api/phoneSendOutputEnable", "isPhoneSendEnable=maybe").body,
            R"({"isPhoneSendEnable":true})");
  EXPECT_EQ(servertest::postForm(port, "/api/phoneSendOutputEnable", "isPhoneSendEnable=0").body,
            R"({"isPhoneSendEnable":false})");
  EXPECT_EQ(relay.readFar(), R"({"SET_SEND_ENABLE":false})");  // only the change was sent
  EXPECT_EQ(servertest::get(port, "/api/phoneSendOutputEnable").body, R"({"isPhoneSendEnable":false})");
}
