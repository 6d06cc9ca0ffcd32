#pragma once

// Real clients for the local server tests: HTTP over a fresh connection, a
// WebSocket client, and a loopback WebSocket pair that stands in for the
// relay connection. Every blocking call has a watchdog, so a missing reply
// fails the test instead of hanging it.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/ws_conn.h"

namespace servertest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Shuts the socket down if the guarded operation has not finished in time.
class Watchdog {
 public:
  Watchdog(tcp::socket& s, std::chrono::seconds limit = std::chrono::seconds(20)) : fd_(s.native_handle()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) ::shutdown(fd_, SHUT_RDWR);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

inline Reply request(uint16_t port, http::verb method, const std::string& target,
                     const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
  asio::io_context io;
  tcp::socket sock(io);
  beast::error_code cec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), cec);
  if (cec) return Reply{};  // status 0: nobody listens
  Watchdog dog(sock);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) {
    if (v.empty()) req.erase(k); else req.set(k, v);
  }
  req.body() = body;
  if (!body.empty() || method == http::verb::post) req.prepare_payload();
  beast::error_code wec;
  http::write(sock, req, wec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  if (method == http::verb::head) parser.skip(true);
  beast::error_code ec;
  http::read(sock, buf, parser, ec);
  Reply r;
  if (ec) return r;
  auto res = parser.release();
  r.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

inline Reply get(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {}) {
  return request(port, http::verb::get, target, headers);
}

inline Reply postForm(uint16_t port, const std::string& target, const std::string& body) {
  return request(port, http::verb::post, target, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
}

// A WebSocket client of the local server.
class WsClient {
 public:
  // Connects and upgrades; status() is 101 on success, else the refusal status.
  WsClient(uint16_t port, const std::string& path, const std::map<std::string, std::string>& headers = {})
      : ws_(io_) {
    auto& sock = beast::get_lowest_layer(ws_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws_.set_option(pmd);
    Watchdog dog(sock);
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    status_ = res.result_int();
    extensions_ = std::string(res[http::field::sec_websocket_extensions]);
    open_ = !ec;
  }
  int status() const { return status_; }
  bool open() const { return open_; }
  const std::string& extensions() const { return extensions_; }

  // The next text message, or nullopt when the connection ended.
  std::optional<std::string> read() {
    Watchdog dog(beast::get_lowest_layer(ws_));
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    lastBinary_ = !ws_.got_text();
    return beast::buffers_to_string(buf.data());
  }
  // Whether the message read last came as a binary frame.
  bool lastBinary() const { return lastBinary_; }
  void write(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  int status_ = 0;
  bool open_ = false;
  std::string extensions_;
  bool lastBinary_ = false;
};

// A loopback WebSocket pair: near() is a WsConn on the given executor (what
// the program holds as its relay connection), and far side frames are read
// by the test.
class RelayPair {
 public:
  explicit RelayPair(asio::any_io_executor ex) : farWs_(farIo_) {
    tcp::acceptor acc(farIo_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acc.local_endpoint().port();
    websocket::stream<beast::tcp_stream> nearWs(ex);
    beast::get_lowest_layer(nearWs).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    acc.accept(farWs_.next_layer());
    std::thread t([&] { farWs_.accept(); });
    nearWs.handshake("127.0.0.1", "/");
    t.join();
    near_ = std::make_shared<quillo::WsConnOf<beast::tcp_stream>>(std::move(nearWs));
  }
  std::shared_ptr<quillo::WsConn> near() const { return near_; }
  std::optional<std::string> readFar() {
    Watchdog dog(farWs_.next_layer());
    beast::flat_buffer buf;
    beast::error_code ec;
    farWs_.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

 private:
  asio::io_context farIo_;
  websocket::stream<tcp::socket> farWs_;
  std::shared_ptr<quillo::WsConn> near_;
};

}  // namespace servertest
