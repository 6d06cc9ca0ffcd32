/*
 * Runs a loopback TLS server for tests on its own io_context thread. The constructor binds a port
 * the system picks and spawns an accept loop. Each connection gets a session coroutine that
 * records every request, answers plain HTTP through the handler, and turns upgrade requests the
 * handler answers with 101 into a PeerSocket. The test thread reaches that network thread only
 * through mutex-guarded lists and condition variables, while send() and drop() post their work
 * onto the network thread.
 */
#pragma once

// A TLS peer on loopback for the relay connection's tests: answers HTTPS
// requests through a handler and accepts secure WebSockets whose frames the
// test reads and writes from its own thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_ca.h"

namespace relaytest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One request as the peer saw it; userAgent is empty when the request carried no User-Agent
// header.
struct Request {
  std::string method;
  std::string target;
  std::string userAgent;
};

// What the handler tells the peer to answer. For an upgrade request only status counts: 101
// accepts the WebSocket, and any other value is sent as a refusal with no body. For a plain
// request, an empty location adds no Location header and delay holds the answer back.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string location;
  std::chrono::milliseconds delay{0};  // a slow host
};

// The peer's end of one WebSocket; thread-safe.
class PeerSocket {
 public:
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  explicit PeerSocket(Ws ws) : ws_(std::move(ws)), ex_(ws_.get_executor()) {}

  void send(std::string text) {
    // This runs on the network thread, so out_ is only touched there. A queue that held nothing
    // before this push has no write in flight, so this send starts the chain and later sends wait
    // behind it.
    asio::post(ex_, [this, t = std::move(text)]() mutable {
      out_.push_back(std::move(t));
      if (out_.size() == 1) writeNext();
    });
  }
  // Closes the TCP connection without a closing handshake (a dropped link).
  void drop() {
    // Both calls take an error_code, so a socket that is already closed does not throw on the
    // network thread; closing also makes the pending read in readLoop fail, which marks the socket
    // ended.
    asio::post(ex_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }
  // The next frame from the PC, or nothing when the connection has ended or the time is up.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // The predicate is checked before any waiting, so frames already queued return at once; queued
    // frames are still handed out after the end, and nullopt comes only when the queue is empty.
    cv_.wait_for(lock, limit, [&] { return !in_.empty() || ended_; });
    if (in_.empty()) return std::nullopt;
    auto s = std::move(in_.front());
    in_.pop_front();
    return s;
  }
  bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::optional<websocket::close_reason> closeReason() {
    std::lock_guard lock(mu_);
    return closeReason_;
  }

  // Reads frames until the first error, each into a fresh buffer. Any read error sets ended_ and
  // stops the loop. The close reason is kept only for websocket::error::closed, a finished closing
  // handshake, so after drop() closeReason() stays empty.
  asio::awaitable<void> readLoop() {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        if (ec == websocket::error::closed) closeReason_ = ws_.reason();
        cv_.notify_all();
        co_return;
      }
      in_.push_back(beast::buffers_to_string(buf.data()));
      cv_.notify_all();
    }
  }

 private:
  // Sends out_.front() as a text frame and pops it only once the write completes, so the string
  // stays alive for the whole write; on success the next queued frame follows.
  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(out_.front()), [this](beast::error_code ec, size_t) {
      out_.pop_front();
      if (!ec && !out_.empty()) writeNext();
    });
  }

  Ws ws_;
  asio::any_io_executor ex_;  // the peer's one thread: no strand needed
  std::deque<std::string> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  bool ended_ = false;
  std::optional<websocket::close_reason> closeReason_;
};

class TlsPeer {
 public:
  using HttpHandler = std::function<Reply(const Request&)>;

  TlsPeer(const testsupport::TestPki& pki, HttpHandler handler)
      : ctx_(asio::ssl::context::tls_server), acceptor_(io_), handler_(std::move(handler)) {
    ctx_.use_certificate_chain(asio::buffer(pki.serverCertPem));
    ctx_.use_private_key(asio::buffer(pki.serverKeyPem), asio::ssl::context::pem);
    // Port 0 lets the system choose a free port, which is read back into port_ after bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The accept loop is spawned before run(), so the context has work and run() does not return
    // at once.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsPeer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t countRequests(const std::string& prefix) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // rfind at position 0 matches only at the start, so this counts targets that begin with
    // prefix; each bool adds 0 or 1.
    for (const auto& r : requests_) n += r.target.rfind(prefix, 0) == 0;
    return n;
  }
  // The next WebSocket that connects (in connection order).
  std::shared_ptr<PeerSocket> nextSocket(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // taken_ counts the sockets already handed out, so each socket is returned once, in the order
    // sessions pushed them; nullptr means none arrived within the limit.
    cv_.wait_for(lock, limit, [&] { return taken_ < sockets_.size(); });
    if (taken_ >= sockets_.size()) return nullptr;
    return sockets_[taken_++];
  }
  // Waits until n requests whose target starts with prefix have arrived.
  bool waitRequests(const std::string& prefix, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t c = 0;
      for (const auto& r : requests_) c += r.target.rfind(prefix, 0) == 0;
      return c >= n;
    });
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs as its own detached session, so connections are served side by side
      // on the one thread.
      asio::co_spawn(io_, session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), ctx_);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    beast::flat_buffer buf;
    // One buffer across the loop keeps any bytes read past one request for the next request on a
    // kept-alive connection.
    for (;;) {
      http::request<http::string_body> req;
      auto [rec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      Request r{std::string(req.method_string()), std::string(req.target()), std::string(req[http::field::user_agent])};
      {
        // The request is recorded and waiters are woken before the handler runs or any delay
        // starts, so waitRequests() counts refused upgrades and slow replies too.
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        cv_.notify_all();
      }
      if (websocket::is_upgrade(req)) {
        Reply gate = handler_(r);
        if (gate.status != 101) {
          http::response<http::string_body> res{static_cast<http::status>(gate.status), 11};
          res.prepare_payload();
          co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        PeerSocket::Ws ws(std::move(stream));
        // The parsed upgrade request is passed to async_accept, since http::async_read already
        // consumed its bytes.
        auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        auto peer = std::make_shared<PeerSocket>(std::move(ws));
        {
          std::lock_guard lock(mu_);
          sockets_.push_back(peer);
          cv_.notify_all();
        }
        // The session stays here for the socket's whole life; the local shared_ptr keeps the
        // PeerSocket alive until reading ends.
        co_await peer->readLoop();
        co_return;
      }
      Reply reply = handler_(r);
      // The timer suspends only this session, so other connections are still served during the
      // delay.
      if (reply.delay.count() > 0) {
        asio::steady_timer t(io_, reply.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.location.empty()) res.set(http::field::location, reply.location);
      res.set(http::field::content_type, "application/json");
      res.body() = reply.body;
      res.prepare_payload();
      // prepare_payload has already run, so a HEAD reply goes out with Content-Length 0 and no
      // body.
      if (req.method() == http::verb::head) {
        res.body().clear();
        res.content_length(0);
      }
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      // Without keep-alive, or after a failed write, the session ends; otherwise the next request
      // is read from the same TLS stream.
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // io_ is declared first, so it is constructed before acceptor_ is built on it.
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  HttpHandler handler_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<PeerSocket>> sockets_;
  size_t taken_ = 0;
};

}  // namespace relaytest
