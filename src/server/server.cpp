/*
 * Serves HTTP/1.1 and WebSocket upgrades on one executor: acceptLoop spawns a runSession coroutine
 * per connection, which reads requests, runs them through dispatch (caller checks, path decoding
 * and cleaning, exact route match with routes[0] as fallback) and writes each reply. sessions_,
 * active_, closing_ and drained_ are touched only on that executor. A session counts as active
 * from a parsed request until its reply is written, and Shutdown waits only for active sessions.
 * An upgrade hands the stream to a WebSocket and removes the session from this bookkeeping.
 */
#include "server/server.h"

#include <algorithm>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.h"
#include "common/path.h"

namespace quillo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Byte-wise ASCII lowering, so Host and Origin compare case-insensitively.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The Date header, formatted once per second.
const std::string& dateHeader() {
  // Per-thread cache: strftime runs at most once per second per thread, with no lock needed.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

// Decodes %XX escapes to any byte, '/' included: "a%2Fb" gives "a/b", while "a%2" or "%zz" give
// nothing.
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // For "%4" (size 2) at i=0, i+2 equals the size, so the short escape is refused.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Host header values that name this server.
bool isOwnHost(std::string_view host, uint16_t port) {
  std::string h = lowerCase(host);
  std::string p = std::to_string(port);
  if (h == "127.0.0.1:" + p || h == "localhost:" + p) return true;
  // A Host without a port implies the default HTTP port, so bare names match only when listening
  // on 80.
  return port == 80 && (h == "127.0.0.1" || h == "localhost");
}

void refuse(HttpResponse& res, http::status status, const std::string& error) {
  res.result(status);
  setJsonHeaders(res);
  res.body() = boost::json::serialize(boost::json::object{{"error", error}});
}

}  // namespace

bool sameOriginUpgrade(const HttpRequest& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  std::string_view origin = it->value();
  auto scheme = origin.find("://");
  // An Origin without a scheme separator cannot be compared and is refused.
  if (scheme == std::string_view::npos) return false;
  return lowerCase(origin.substr(scheme + 3)) == lowerCase(req[http::field::host]);
}

std::optional<std::pair<http::status, std::string>> refuseCaller(const HttpRequest& req, uint16_t port) {
  // A name other than our own: DNS rebinding or a misdirected request.
  if (!isOwnHost(req[http::field::host], port)) return std::pair{http::status::misdirected_request, "misdirected request"};
  // Another page's request: the program's processes send no Origin, its pages their own.
  auto origin = req.find(http::field::origin);
  if (origin != req.end()) {
    std::string o = lowerCase(origin->value());
    if (o.rfind("http://", 0) != 0 || !isOwnHost(o.substr(7), port)) {
      return std::pair{http::status::forbidden, "cross-origin request refused"};
    }
  }
  std::string site = lowerCase(req["Sec-Fetch-Site"]);
  // "same-origin", "none" and an absent header all pass.
  if (site == "cross-site" || site == "same-site") return std::pair{http::status::forbidden, "cross-site request refused"};
  return std::nullopt;
}

Handler overrideHeader(Handler handler) {
  return [handler = std::move(handler)](HttpCtx& ctx) -> asio::awaitable<void> {
    // Set before the handler runs, so a handler may still replace it.
    ctx.res.set(http::field::cache_control, "no-cache");
    co_await handler(ctx);
  };
}

asio::awaitable<UpgradeResult> HttpCtx::upgrade() {
  // Each refusal leaves upgraded_ false, so runSession sends the status set here as an ordinary
  // reply.
  if (!websocket::is_upgrade(req)) {
    res.result(http::status::bad_request);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::sec_websocket_version, "13");
    res.body() = "Bad Request\n";
    co_return UpgradeResult{nullptr, Error("websocket: the client is not using the websocket protocol")};
  }
  if (!sameOriginUpgrade(req)) {
    res.result(http::status::forbidden);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::sec_websocket_version, "13");
    res.body() = "Forbidden\n";
    co_return UpgradeResult{nullptr, Error("websocket: request origin not allowed")};
  }
  // Marked before the handshake because the stream is moved out next; even a failed handshake
  // leaves runSession nothing to write or close.
  upgraded_ = true;
  // Removes the session from sessions_ and active_, so Shutdown neither closes nor waits for the
  // WebSocket.
  if (onUpgrade_) onUpgrade_();
  websocket::stream<beast::tcp_stream> ws(std::move(*stream_));
  // Handshake and idle timeouts and keep-alive pings are all disabled; the connection lasts until
  // a read or write fails or it is closed.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  ws.set_option(pmd);
  ws.read_message_max(kMaxWsMessageBytes);
  // Accepting with the already-parsed request answers the handshake without reading it again.
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
  if (ec) co_return UpgradeResult{nullptr, Error(ec)};
  co_return UpgradeResult{std::make_shared<WsConnOf<beast::tcp_stream>>(std::move(ws)), {}};
}

HttpServer::HttpServer(asio::any_io_executor ex, std::vector<Route> routes)
    : ex_(std::move(ex)), routes_(std::move(routes)), acceptor_(ex_) {}

Error HttpServer::Listen(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  // Only a numeric address is accepted; no name lookup is done.
  auto addr = asio::ip::make_address(host, ec);
  std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  if (ec) return Error(where + ec.message());
  tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol(), ec);
  // reuse_address lets a restart bind the port while old connections linger in TIME_WAIT.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (ec) return Error(where + "bind: " + ec.message(), ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + "listen: " + ec.message(), ec);
  // Read back from the socket so that port 0 yields the port actually assigned.
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void HttpServer::Start(std::function<void(const std::string&)> done) {
  // The accept loop holds a shared_ptr to the server, so the caller may drop its own.
  asio::co_spawn(ex_, acceptLoop(shared_from_this(), std::move(done)), asio::detached);
}

asio::awaitable<void> HttpServer::acceptLoop([[maybe_unused]] std::shared_ptr<HttpServer> self,
                                             std::function<void(const std::string&)> done) {
  std::string why;
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      // Shutdown closes the acceptor, which fails the pending accept; closing_ tells that apart
      // from a real failure.
      if (closing_) {
        why = "http: Server closed";
        break;
      }
      // Running out of descriptors or memory passes; wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
        asio::steady_timer t(ex_, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      why = "accept tcp: " + ec.message();
      break;
    }
    boost::system::error_code ignore;
    // Nagle's algorithm off, so small replies go out without delay.
    sock.set_option(tcp::no_delay(true), ignore);
    auto s = std::make_shared<Session>(std::move(sock));
    // The set holds raw pointers; the runSession coroutine owns the Session and erases it before
    // ending.
    sessions_.insert(s.get());
    asio::co_spawn(ex_, runSession(self, std::move(s)), asio::detached);
  }
  if (done) done(why);
}

void HttpServer::setActive(Session& s, bool active) {
  // A repeated value is ignored, so the several setActive(false) calls on one path count once.
  if (s.active == active) return;
  s.active = active;
  active_ += active ? 1 : -1;
  // The last request finishing during a shutdown fulfils the promise Shutdown waits on.
  if (!active && active_ == 0 && drained_) {
    drained_->set_value();
    drained_.reset();
  }
}

asio::awaitable<void> HttpServer::runSession([[maybe_unused]] std::shared_ptr<HttpServer> self, std::shared_ptr<Session> s) {
  beast::flat_buffer buffer;
  bool upgraded = false;
  // Checked before each read, so a keep-alive connection takes no new request once shutting down.
  while (!closing_) {
    http::request_parser<http::string_body> parser;
    // A fresh parser per request because one parser handles one message; the buffer persists since
    // it may already hold bytes of the next pipelined request.
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    auto [ec, n] = co_await http::async_read(s->stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec) {
      // A request too large, or malformed, is answered before the connection closes.
      http::status status = http::status::unknown;
      // A 2 MiB body exceeds kMaxBodyBytes and gets 413, an oversized header 431, other parse
      // errors 400; a clean close, a truncated message or a socket error leaves the status unknown
      // and the connection just closes.
      if (ec == http::error::body_limit) status = http::status::payload_too_large;
      else if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
      else if (ec.category() == http::make_error_code(http::error::body_limit).category() && ec != http::error::end_of_stream &&
               ec != http::error::partial_message)
        status = http::status::bad_request;
      if (status != http::status::unknown && !closing_) {
        // Counted active during the write, so Shutdown waits for the error reply.
        setActive(*s, true);
        HttpResponse res{status, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = std::string(http::obsolete_reason(status)) + "\n";
        res.prepare_payload();
        co_await http::async_write(s->stream, res, asio::as_tuple(use_awaitable));
        setActive(*s, false);
      }
      break;
    }
    setActive(*s, true);
    HttpCtx ctx;
    ctx.req = parser.release();
    ctx.stream_ = &s->stream;
    // Capturing s keeps the Session alive as long as the callback exists.
    ctx.onUpgrade_ = [this, s] {
      sessions_.erase(s.get());
      setActive(*s, false);
    };
    // The reply mirrors the client's HTTP version and stays 200 unless a handler changes it.
    ctx.res.version(ctx.req.version());
    ctx.res.result(http::status::ok);
    // Read before dispatch, since handlers get ctx.req as a writable member.
    const bool keepAlive = ctx.req.keep_alive();
    const bool head = ctx.req.method() == http::verb::head;
    co_await dispatch(ctx);
    if (ctx.upgraded_) {
      // The stream now belongs to the WebSocket (or died in its handshake).
      upgraded = true;
      break;
    }
    ctx.res.set(http::field::date, dateHeader());
    // During shutdown the reply tells the client the connection will close.
    ctx.res.keep_alive(keepAlive && !closing_);
    // A Content-Length the handler set is kept; otherwise it is computed from the body.
    if (!ctx.res.has_content_length()) ctx.res.prepare_payload();
    // Cleared after prepare_payload, so a HEAD reply carries the length a GET would have.
    if (head) ctx.res.body().clear();
    auto [wec, wn] = co_await http::async_write(s->stream, ctx.res, asio::as_tuple(use_awaitable));
    setActive(*s, false);
    if (wec || !keepAlive) break;
  }
  sessions_.erase(s.get());
  setActive(*s, false);
  // An upgraded stream was moved into the WebSocket, so only plain connections are shut down here.
  if (!upgraded) {
    boost::system::error_code ignore;
    s->stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
    s->stream.socket().close(ignore);
  }
}

asio::awaitable<void> HttpServer::dispatch(HttpCtx& ctx) {
  // Refused callers never reach path handling or a route.
  if (auto refusal = refuseCaller(ctx.req, port_)) {
    refuse(ctx.res, refusal->first, refusal->second);
    co_return;
  }
  std::string_view target = ctx.req.target();
  auto decoded = pathUnescape(targetPath(target));
  if (!decoded) {
    ctx.res.result(http::status::bad_request);
    ctx.res.set(http::field::content_type, "text/plain; charset=utf-8");
    ctx.res.body() = "400 Bad Request\n";
    co_return;
  }
  std::string path = *decoded;
  // A target without a leading slash is treated as rooted.
  if (path.empty() || path.front() != '/') path = "/" + path;
  // Like a standard mux: a path that is not clean is redirected to its clean form.
  std::string clean = CleanPath(path);
  // CleanPath drops a trailing slash; restoring it keeps "/x/" as is. "/a/../b" cleans to "/b" and
  // gets a 301 to "/b" with the raw query.
  if (path.back() == '/' && clean != "/") clean += '/';
  // CONNECT targets are not paths and are never redirected.
  if (clean != path && ctx.req.method() != http::verb::connect) {
    auto q = targetRawQuery(target);
    ctx.res.result(http::status::moved_permanently);
    ctx.res.set(http::field::location, q.empty() ? clean : clean + "?" + std::string(q));
    co_return;
  }
  ctx.path = std::move(path);
  // Index 0 is the fallback and is skipped in the exact search; with no routes every path gets
  // 404.
  const Route* route = routes_.empty() ? nullptr : &routes_.front();
  for (size_t i = 1; i < routes_.size(); ++i) {
    if (routes_[i].path == ctx.path) {
      route = &routes_[i];
      break;
    }
  }
  if (!route) {
    ctx.res.result(http::status::not_found);
    ctx.res.body() = "404 page not found\n";
    co_return;
  }
  co_await route->handler(ctx);
}

void HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Server state is touched only on the executor, so the shutdown work is posted there rather than
  // done on the caller's thread.
  asio::post(ex_, [self = shared_from_this(), done] {
    self->closing_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    // Idle connections close now so their pending reads end; active ones finish their request and
    // then stop, seeing closing_.
    for (Session* s : self->sessions_) {
      if (!s->active) {
        s->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        s->stream.socket().close(ec);
      }
    }
    if (self->active_ == 0) {
      done->set_value();
    } else {
      self->drained_ = done;
    }
  });
  // Running on the server's own thread, nothing could finish while we waited.
  if (ex_.target<asio::io_context::executor_type>() &&
      ex_.target<asio::io_context::executor_type>()->running_in_this_thread()) {
    return;
  }
  // Returns at the deadline even if requests are still running; the outcome is not reported.
  finished.wait_for(deadline);
}

}  // namespace quillo
