/*
 * Tests the relay's HTTP side through the fixture: the link shortener at /s/new and its /s/
 * redirects, per-address rate limits, frame size and idle limits, the TLS version floor, static
 * pages and package downloads, and the standalone binary run as a child process. Each test builds
 * its own fixture, so config changes stay inside it. A shortener request carries a key, a url and
 * a check value h that by default comes from shortenCheck; tests pass another h or key to see
 * refusals. Refusals answer HTTP 200 with a JSON status of error and a reason, while rate limiting
 * answers 429 with a body that is not a JSON object.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "relay_fixture.h"
#include "subprocess.h"

using namespace relaytest;
namespace json = boost::json;

namespace {

// Keeps the unreserved characters and writes every other byte as a percent sign and two uppercase
// hex digits, so ':' becomes "%3A" and '/' becomes "%2F". The loop variable is unsigned so bytes
// above 0x7F are passed to isalnum and printed as two hex digits, never as a negative value.
std::string urlEncode(const std::string& s) {
  std::string out;
  // Room for '%', two hex digits and the terminator.
  char buf[4];
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string shortenTarget(const std::string& key, const std::string& url, std::string h = "") {
  // An empty h means the correct check value for this key and url; any other value is sent as
  // given, without encoding.
  if (h.empty()) h = quillo::relay::shortenCheck(key, url);
  return "/s/new?h=" + h + "&key=" + urlEncode(key) + "&url=" + urlEncode(url);
}

std::string str(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "<none>";
}

}  // namespace

TEST(RelayShortener, StoresOnlyOwnPhoneLinks) {
  RelayFixture relay([](auto& c) { c.shortUrlLifetime = std::chrono::seconds(600); });
  ASSERT_FALSE(relay.startError);
  // An own link: https, the very host and port the client connects to, and a phone.html page.
  std::string own = "https://127.0.0.1:" + std::to_string(relay.port()) + "/en/phone.html?exitJs=&h=ab&id=M&t=1";
  auto reply = relay.get(shortenTarget("M", own));
  ASSERT_EQ(reply.status, 200);
  auto obj = parse(reply.body);
  ASSERT_EQ(str(obj, "status"), "ok") << reply.body;
  std::string path = str(obj, "url");
  // The stored path starts with "/s/" and is 13 characters long, leaving 10 for the code.
  ASSERT_EQ(path.rfind("/s/", 0), 0u);
  EXPECT_EQ(path.size(), 13u);

  // With no public host configured, "own" is the Host the request named, so the redirect keeps
  // to the host the phone asked: a link stored under a forged Host cannot lead elsewhere.
  std::string ownPath = "/en/phone.html?exitJs=&h=ab&id=M&t=1";
  auto redirect = relay.get(path);
  EXPECT_EQ(redirect.status, 302);
  // The Location is the path and query only, with no scheme or host.
  EXPECT_EQ(redirect.location, ownPath);
  EXPECT_EQ(relay.get("/s/doesnotexist").status, 404);
  std::string forged = "https://evil.example:" + std::to_string(relay.port()) + "/en/phone.html?id=M";
  auto stored = parse(relay.get(shortenTarget("M", forged), "evil.example").body);
  ASSERT_EQ(str(stored, "status"), "ok");
  auto away = relay.get(str(stored, "url"));
  EXPECT_EQ(away.status, 302);
  // As with the own link, only the path and query come back, so the phone stays on the host it
  // asked.
  EXPECT_EQ(away.location, "/en/phone.html?id=M");

  // Each case is refused for one reason: a made-up h; an h computed for key M sent with key N, so
  // the check ties the key to the url; a host that is not this one; a page of this host that is
  // not a phone page; plain http; and an h with no url at all.
  struct Case {
    std::string name, target;
  } refused[] = {
      {"wrong check value", shortenTarget("M", own, "0000")},
      {"check value of another key", shortenTarget("N", own, quillo::relay::shortenCheck("M", own))},
      {"foreign host", shortenTarget("M", "https://evil.example/en/phone.html?id=M")},
      {"another page of this host",
       shortenTarget("M", "https://127.0.0.1:" + std::to_string(relay.port()) + "/s/abc?x=1")},
      {"plain http", shortenTarget("M", "http://127.0.0.1:" + std::to_string(relay.port()) + "/en/phone.html?x=1")},
      {"no url", "/s/new?h=1234&key=M"},
  };
  for (const auto& c : refused) {
    auto r = relay.get(c.target);
    // Refusals are not HTTP errors: the status stays 200 and the JSON says why.
    EXPECT_EQ(r.status, 200) << c.name;
    auto o = parse(r.body);
    EXPECT_EQ(str(o, "status"), "error") << c.name;
    EXPECT_NE(str(o, "reason"), "<none>") << c.name;
  }

  // Links expire with the phone URL they carry.
  relay.nowMs += 601 * 1000;
  // 601 seconds is just past the 600-second lifetime set above.
  EXPECT_EQ(relay.get(path).status, 404);
}

TEST(RelayShortener, PublicHostDecidesWhatIsOwn) {
  RelayFixture relay([](auto& c) { c.publicHost = "relay.example"; });
  ASSERT_FALSE(relay.startError);
  std::string own = "https://relay.example/zh-Hans/phone.html?id=M";
  std::string local = "https://127.0.0.1:" + std::to_string(relay.port()) + "/en/phone.html?id=M";
  // The configured host has no port in the link and is still accepted as own.
  auto stored = parse(relay.get(shortenTarget("M", own)).body);
  EXPECT_EQ(str(stored, "status"), "ok");
  // With a public host set, the address the test connects to no longer counts as own.
  EXPECT_EQ(str(parse(relay.get(shortenTarget("M", local)).body), "status"), "error");
  // The configured host is trusted, so the redirect names it.
  EXPECT_EQ(relay.get(str(stored, "url")).location, own);
}

TEST(RelayLimits, PerAddressRateLimits) {
  RelayFixture relay([](auto& c) {
    c.rateNewChannelPerMinute = 3;
    c.rateShortenPerMinute = 2;
  });
  ASSERT_FALSE(relay.startError);
  struct Case {
    std::string target;
    int allowed;
  } cases[] = {{"/newChannel?id=M&ver=3.3.407&token=T", 3}, {"/s/new?key=M&url=x&h=0", 2}};
  for (const auto& c : cases) {
    for (int i = 0; i < c.allowed; ++i) EXPECT_EQ(relay.get(c.target).status, 200) << c.target << " #" << i;
    auto limited = relay.get(c.target);
    EXPECT_EQ(limited.status, 429) << c.target;
    // An empty parse result means the body was not a JSON object.
    EXPECT_FALSE(parse(limited.body).size()) << "not JSON, so the PC just tries again later";
  }
  // Asked after both limits are used up.
  EXPECT_EQ(relay.get("/s/test").status, 200) << "other paths are not limited";
}

TEST(RelayLimits, OversizedFrameEndsThePhoneConnection) {
  RelayFixture relay([](auto& c) { c.maxFrameBytes = 4096; });
  ASSERT_FALSE(relay.startError);
  auto pc = relay.connectPc("M", "T");
  ASSERT_TRUE(pc);
  auto phone = relay.connectPhone(relay.phoneQuery("M", "T"));
  ASSERT_TRUE(phone);
  EXPECT_EQ(str(parse(pc->recv()), "INFO"), "PHONE_CONNECTED");
  // 4017 bytes fits under the 4096-byte limit; the second frame, 5017 bytes, does not.
  std::string fits = R"({"TEXT":")" + std::string(4000, 'a') + R"(","S":1})";
  std::string tooBig = R"({"TEXT":")" + std::string(5000, 'a') + R"(","S":2})";
  ASSERT_FALSE(phone->send(fits));
  EXPECT_EQ(pc->recv(), fits);
  // Its result is not asserted, since the server may end the connection while the frame is still
  // going out.
  phone->send(tooBig);
  EXPECT_EQ(phone->waitClosed(), 1009);  // message too big
  // The PC is told the phone left even though the close came from a limit.
  EXPECT_EQ(str(parse(pc->recv()), "INFO"), "PHONE_DISCONNECTED");
}

TEST(RelayLimits, SilentConnectionsAreClosed) {
  RelayFixture relay([](auto& c) {
    c.httpIdleTimeout = std::chrono::seconds(1);
    c.wsIdleTimeout = std::chrono::seconds(1);
  });
  ASSERT_FALSE(relay.startError);
  // An HTTPS connection that never sends a request, and a WebSocket that never answers the
  // service's pings: both are ended by the service. Reading until the end is the wait.
  for (bool websocketUpgrade : {false, true}) {
    // A fresh io_context and raw TLS stream for each pass, so nothing from the first pass keeps
    // the second alive.
    net::io_context ioc;
    auto ctx = clientContext(relay.ca());
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    ASSERT_FALSE(runFor(ioc, stream, [&](auto h) {
      beast::get_lowest_layer(stream).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), relay.port()), h);
    }));
    ASSERT_FALSE(runFor(ioc, stream, [&](auto h) { stream.async_handshake(ssl::stream_base::client, h); }));
    std::unique_ptr<TestWs> pc;  // the channel's PC, so that a phone may join; it stays
    if (websocketUpgrade) {
      pc = relay.connectPc("M", "T");
      ASSERT_TRUE(pc);
      // A hand-written upgrade on the raw stream, so the client never reads frames and therefore
      // never answers the server's pings.
      std::string upgrade = "GET /channelByPhone?" + relay.phoneQuery("M", "T") +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay.port()) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
      ASSERT_FALSE(runFor(ioc, stream, [&](auto h) { net::async_write(stream, net::buffer(upgrade), h); }));
    }
    std::string received;
    auto buf = net::dynamic_buffer(received);
    // transfer_all reads until the server closes; a timed_out result would mean it did not close
    // within the 20000 ms given to runFor.
    auto ec = runFor(ioc, stream, [&](auto h) { net::async_read(stream, buf, net::transfer_all(), h); }, 20000ms);
    EXPECT_NE(ec, net::error::timed_out) << "websocket=" << websocketUpgrade;
    if (websocketUpgrade) {
      // The upgrade succeeded, so the close came from the idle limit and not from a refusal.
      EXPECT_NE(received.find("101 Switching Protocols"), std::string::npos);
    }
  }
}

TEST(RelayTls, OnlyTls12AndLater) {
  RelayFixture relay;
  ASSERT_FALSE(relay.startError);
  struct Case {
    int maxVersion;
    bool ok;
  } cases[] = {{TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
  for (const auto& c : cases) {
    net::io_context ioc;
    auto ctx = clientContext(relay.ca(), c.maxVersion);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    ASSERT_FALSE(runFor(ioc, stream, [&](auto h) {
      beast::get_lowest_layer(stream).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), relay.port()), h);
    }));
    auto ec = runFor(ioc, stream, [&](auto h) { stream.async_handshake(ssl::stream_base::client, h); });
    EXPECT_EQ(!ec, c.ok) << std::hex << c.maxVersion << " " << ec.message();
  }
}

TEST(RelayFiles, PagesProbesAndPackages) {
  std::string packages = tempDir("pkg");
  // A package list, one package file, and a dot file that must never be served.
  std::ofstream(packages + "/packages.json") << R"([{"version":"3.4.0","urlPath":"https://x/download/q.xz"}])";
  std::ofstream(packages + "/quillo-3.4.0.xz") << "XZDATA";
  std::ofstream(packages + "/.hidden") << "secret";
  // The same requests run with and without a package directory configured.
  for (bool withPackages : {true, false}) {
    RelayFixture relay([&](auto& c) {
      // A build-time macro naming the web directory.
      c.webDir = QUILLO_RELAY_WEB;
      if (withPackages) c.packageDir = packages;
    });
    ASSERT_FALSE(relay.startError);
    struct Case {
      std::string target;
      int status;
      std::string type, bodyPart;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<html"},
        {"/s/test", 200, "application/json", "ok"},
        {"/testChannel", 200, "application/json", "ok"},
        {"/en/phone.html?id=1", 200, "text/html; charset=utf-8", "phone.js"},
        {"/zh-Hant/phone.html", 200, "text/html; charset=utf-8", "phone.js"},
        {"/en/phoneTerminated.html", 200, "text/html; charset=utf-8", "<html"},
        {"/phone/phone.js", 200, "text/javascript; charset=utf-8", "CONNECTED"},
        {"/phone/../CMakeLists.txt", 404, "", ""},
        {"/phone/.hidden", 404, "", ""},
        {"/download/packages.json", 200, "application/json", withPackages ? "3.4.0" : "[]"},
        {"/download/quillo-3.4.0.xz", withPackages ? 200 : 404, withPackages ? "application/x-xz" : "",
         withPackages ? "XZDATA" : ""},
        {"/download/.hidden", 404, "", ""},
        {"/nothing-here", 404, "", ""},
    };
    for (const auto& c : cases) {
      auto r = relay.get(c.target);
      EXPECT_EQ(r.status, c.status) << c.target;
      // Only 200 replies have their type and body checked.
      if (c.status != 200) continue;
      EXPECT_EQ(r.contentType, c.type) << c.target;
      EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << c.target;
    }
  }
}

TEST(RelayBinary, StartsFromFlagsAndConfigFile) {
  std::string dir = tempDir("bin");
  // A min-version of 9.0 is above the 3.3.407 that newChannel sends below, so that request must
  // get errorCode 1.
  std::ofstream(dir + "/relay.conf") << "listen = 127.0.0.1:0\ncert = " << pkiFiles().certFile
                                     << "\nkey = " << pkiFiles().keyFile << "\nmin-version = 9.0\n";
  auto child = testsupport::spawn({QUILLO_RELAY_BIN, "--config", dir + "/relay.conf", "--threads", "1"}, {});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testsupport::readUntil(child->out, child->outBuf, ")\n")) << child->outBuf;
  auto colon = child->outBuf.rfind(':', child->outBuf.find(" ("));
  uint16_t port = static_cast<uint16_t>(std::stoi(child->outBuf.substr(colon + 1)));
  auto probe = httpsGet(port, "/testChannel", pkiFiles().caFile);
  EXPECT_EQ(probe.status, 200);
  auto outdated = parse(httpsGet(port, "/newChannel?id=M&ver=3.3.407&token=T", pkiFiles().caFile).body);
  EXPECT_EQ(outdated["errorCode"].as_int64(), 1);
  ::kill(child->pid, SIGTERM);
  // SIGTERM must end the child with exit code 0.
  EXPECT_EQ(testsupport::waitExit(child->pid), 0);

  struct Bad {
    std::vector<std::string> args;
    int code;
  } bad[] = {
      {{QUILLO_RELAY_BIN, "--listen", "127.0.0.1:0"}, 2},  // no certificate
      {{QUILLO_RELAY_BIN, "--bogus"}, 2},
      {{QUILLO_RELAY_BIN, "--cert", dir + "/none.pem", "--key", dir + "/none.key", "--listen", "127.0.0.1:0"}, 1},
  };
  for (const auto& b : bad) {
    auto c = testsupport::spawn(b.args, {});
    ASSERT_TRUE(c);
    // args[1] is the first flag, which names the failing case.
    EXPECT_EQ(testsupport::waitExit(c->pid), b.code) << b.args[1];
  }
}

TEST(RelayBinary, BehindProxyServesPlainHttp) {
  // No certificate is given: behind a proxy the binary serves plain HTTP.
  auto child = testsupport::spawn({QUILLO_RELAY_BIN, "--behind-proxy", "--listen", "127.0.0.1:0", "--threads", "1"}, {});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testsupport::readUntil(child->out, child->outBuf, ")\n")) << child->outBuf;
  auto colon = child->outBuf.rfind(':', child->outBuf.find(" ("));
  uint16_t port = static_cast<uint16_t>(std::stoi(child->outBuf.substr(colon + 1)));
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // A plain TCP stream with no TLS handshake; a 200 reply shows the listener speaks unencrypted
  // HTTP.
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, "/s/test", 11};
  req.set(http::field::host, "relay.example");
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(testsupport::waitExit(child->pid), 0);
}
