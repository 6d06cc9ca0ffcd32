#pragma once

// A relay running in the test process on 127.0.0.1 with a throw-away CA, on two threads,
// with a clock the test moves by hand.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "checks.h"
#include "server.h"
#include "test_ca.h"
#include "test_client.h"

namespace relaytest {

inline std::string tempDir(const std::string& tag) {
  // The process id in the name keeps test processes running at once apart, and create_directories
  // does not fail on an existing directory, so repeated calls with one tag give the same path.
  auto dir = std::filesystem::temp_directory_path() / ("quillo-relay-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline const testsupport::TestPki::Files& pkiFiles() {
  // A function-local static, so the PKI is generated and written on the first call only and every
  // later fixture or spawned binary reuses the same cert, key and CA files.
  static testsupport::TestPki::Files files = testsupport::makeTestPki().writeTo(tempDir("pki"));
  return files;
}

inline boost::json::object parse(const std::optional<std::string>& text) {
  // An absent text, text that fails to parse, or JSON that is not an object all give an empty
  // object, so callers can look keys up directly; an empty result is how tests recognise a
  // non-JSON body.
  if (!text) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  return !ec && v.is_object() ? v.get_object() : boost::json::object{};
}

class RelayFixture {
 public:
  // The fake clock in milliseconds; atomic because the server's network threads read it while the
  // test thread adds to it.
  std::atomic<int64_t> nowMs{1'800'000'000'000};

  explicit RelayFixture(std::function<void(quillo::relay::RelayConfig&)> adjust = {}, bool realClock = false) {
    quillo::relay::RelayConfig cfg;
    cfg.listenAddress = "127.0.0.1";
    cfg.listenPort = 0;
    cfg.certFile = pkiFiles().certFile;
    cfg.keyFile = pkiFiles().keyFile;
    // The adjustment runs after the defaults, so a test may override any of them, the address and
    // certificate included.
    if (adjust) adjust(cfg);
    quillo::relay::Clock clock = [this] { return nowMs.load(); };
    if (realClock) {
      clock = quillo::relay::systemClockMs;
      // Syncing nowMs to the real clock keeps phoneQuery's t stamp current when real time is used.
      nowMs = quillo::relay::systemClockMs();
    }
    server_ = std::make_unique<quillo::relay::RelayServer>(ioc_, cfg, nullptr, clock);
    startError = server_->start();
    // Tests must check startError first: when start fails no thread runs and requests would never
    // be answered.
    if (!startError) {
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
  }
  ~RelayFixture() {
    // Stopping the accept first and the context second lets run() return so the joins finish; the
    // server is freed only after no thread can still touch it.
    server_->stopAccepting();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  uint16_t port() const { return server_->port(); }
  const std::string& ca() const { return pkiFiles().caFile; }
  quillo::relay::RelayServer& server() { return *server_; }

  // Tests pass another Host to see how the server treats the name the request gave.
  HttpReply get(const std::string& target, const std::string& host = "127.0.0.1") {
    return httpsGet(port(), target, ca(), host);
  }

  // Opens a channel for machineId and connects its PC.
  std::unique_ptr<TestWs> connectPc(const std::string& machineId, const std::string& token) {
    // machineId and token go into the query without encoding.
    auto reply = parse(get("/newChannel?id=" + machineId + "&ver=3.3.407&token=" + token).body);
    if (!reply.contains("channel")) return nullptr;
    auto pc = std::make_unique<TestWs>(ca());
    // connect returns an error code, so a true value here means the upgrade failed.
    if (pc->connect(port(), "/channel?id=" + std::string(reply["channel"].as_string()) + "&token=" + token))
      return nullptr;
    return pc;
  }

  // Part of the input to the check value, so it must match the address the server itself uses.
  std::string wsValue() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/channelByPhone"; }

  // The phone URL's query as the PC makes it, with t = now + tOffsetMs.
  std::string phoneQuery(const std::string& machineId, const std::string& token, int64_t tOffsetMs = 0) {
    // A negative offset makes a link that looks that many milliseconds old to the server.
    std::string t = std::to_string(nowMs.load() + tOffsetMs);
    std::string h = quillo::relay::phoneUrlCheck(machineId, token, wsValue(), t);
    std::string encodedH;
    // Only +, / and = are escaped; every other character of h is copied unchanged.
    for (char c : h) {
      if (c == '+') encodedH += "%2B";
      else if (c == '/') encodedH += "%2F";
      else if (c == '=') encodedH += "%3D";
      else encodedH += c;
    }
    return "id=" + machineId + "&token=" + token + "&t=" + t + "&h=" + encodedH;
  }

  std::unique_ptr<TestWs> connectPhone(const std::string& query) {
    auto phone = std::make_unique<TestWs>(ca());
    // A phone the server refuses still completes the upgrade and is closed afterwards with a code,
    // so a non-null result does not mean it joined.
    if (phone->connect(port(), "/channelByPhone?" + query)) return nullptr;
    return phone;
  }

  quillo::Error startError;

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<quillo::relay::RelayServer> server_;
  std::vector<std::thread> threads_;
};

}  // namespace relaytest
