#pragma once

// The local HTTP and WebSocket server on 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/error.h"
#include "server/http_c.h"
#include "server/ws_conn.h"

namespace quillo {

// Bounds on what a client may send.
inline constexpr uint64_t kMaxBodyBytes = 1u << 20;
inline constexpr uint32_t kMaxHeaderBytes = 16u * 1024;
// Large enough for a picture, small enough that a client cannot exhaust memory.
inline constexpr uint64_t kMaxWsMessageBytes = 64ull << 20;

struct UpgradeResult {
  std::shared_ptr<WsConn> conn;
  Error err;
};

// One request being handled: the request, the reply being built, and the
// connection for a WebSocket upgrade.
class HttpCtx {
 public:
  HttpRequest req;
  HttpResponse res;
  std::string path;  // decoded request path

  // Upgrades the connection to a WebSocket: no Origin or a same-origin one,
  // compression when the client offers it, the message size limit. On failure
  // the client has been answered with an error status.
  boost::asio::awaitable<UpgradeResult> upgrade();
  bool upgraded() const { return upgraded_; }

 private:
  friend class HttpServer;
  boost::beast::tcp_stream* stream_ = nullptr;
  std::function<void()> onUpgrade_;  // the server stops counting the connection as a request
  bool upgraded_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(HttpCtx&)>;

struct Route {
  std::string path;
  Handler handler;
};

// Sets "Cache-Control: no-cache" and passes the request on.
Handler overrideHeader(Handler handler);

// Same-origin rule of the WebSocket upgrades: no Origin, or an Origin whose
// host and port are the request's Host.
bool sameOriginUpgrade(const HttpRequest& req);

// Refusal of requests that are not for this server or come from a foreign
// page: a Host other than 127.0.0.1 / localhost with our port, an Origin of
// another origin, or a cross-site fetch. Empty when the request may go on.
std::optional<std::pair<http::status, std::string>> refuseCaller(const HttpRequest& req, uint16_t port);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // routes[0] is "/" and takes every path that no other route names exactly.
  HttpServer(boost::asio::any_io_executor ex, std::vector<Route> routes);

  // Binds and listens on host:port (port 0: any free port).
  Error Listen(const std::string& host, uint16_t port);
  uint16_t port() const { return port_; }
  // Serves until shut down; done runs with the error that ended serving.
  void Start(std::function<void(const std::string&)> done);
  // Stops accepting, closes idle connections and waits up to deadline for the
  // running requests. Upgraded WebSockets are not waited for.
  void Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Session {
    explicit Session(boost::asio::ip::tcp::socket s) : stream(std::move(s)) {}
    boost::beast::tcp_stream stream;
    bool active = false;
  };

  // Each takes the server's owner as its first argument, so the server lives as
  // long as the coroutine, from the moment it is created.
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<HttpServer> self, std::function<void(const std::string&)> done);
  boost::asio::awaitable<void> runSession(std::shared_ptr<HttpServer> self, std::shared_ptr<Session> s);
  boost::asio::awaitable<void> dispatch(HttpCtx& ctx);
  void setActive(Session& s, bool active);

  boost::asio::any_io_executor ex_;
  std::vector<Route> routes_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  // Touched only on the executor's thread.
  std::unordered_set<Session*> sessions_;
  int active_ = 0;
  bool closing_ = false;
  std::shared_ptr<std::promise<void>> drained_;
};

}  // namespace quillo
