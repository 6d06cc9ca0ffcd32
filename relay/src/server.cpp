/*
 * Runs the relay's network service: one io_context accepts connections and runs a purge timer,
 * while each accepted socket is moved to one of several worker io_contexts, each run by its own
 * thread. Each connection first ends TLS, unless a proxy in front has done it. HTTP requests are
 * then read in a loop and routed to pages, channel creation, short links and package downloads. A
 * WebSocket upgrade leaves that loop and hands the socket to the Hub as a PC or phone peer,
 * wrapped in a WsPeer that queues writes on its executor and passes each read message to handlers
 * holding the channel weakly. start sets all of this up; stopAccepting and the destructor take it
 * down.
 */
#include "server.h"

#include <array>
#include <atomic>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include "checks.h"
#include "tls_socket.h"
#include "common/crypto.h"
#include "common/log.h"

namespace quillo::relay {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
namespace json = boost::json;
using tcp = net::ip::tcp;
using net::awaitable;

namespace {

// With as_tuple an awaited operation returns its error code in a tuple instead of throwing, so
// each co_await below tests ec itself.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);
using Request = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

// Completion handler for co_spawn: a coroutine that ended normally passes a null pointer and is
// ignored, and one that threw a std::exception has its message logged.
void logException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Log("relay session error:", ex.what());
  }
}

// Overloads let the templated code close either a plain or a TLS stream; the TLS one closes the
// underlying socket and ignores the error, so closing never throws.
void closeSocket(beast::tcp_stream& s) { s.close(); }
void closeSocket(TlsSocket& s) {
  beast::error_code ignored;
  s.next_layer().close(ignored);
}
// Deadline helpers per stream type; serveHttp sets one before each read or write and clears it
// when WebSocket timeouts take over.
void setDeadline(beast::tcp_stream& s, std::chrono::steady_clock::duration d) { s.expires_after(d); }
void setDeadline(TlsSocket& s, std::chrono::steady_clock::duration d) { s.expires_after(d); }
void clearDeadline(beast::tcp_stream& s) { s.expires_never(); }
void clearDeadline(TlsSocket& s) { s.expires_never(); }

// A WebSocket with one writer: frames from any thread are queued and written in order
// on the socket's executor (at once when the caller already runs there).
template <class Stream>
class WsPeer final : public Peer, public std::enable_shared_from_this<WsPeer<Stream>> {
 public:
  // maxQueuedBytes bounds the bytes queued but not yet written; upgradeHere passes four times
  // maxFrameBytes.
  WsPeer(Stream&& stream, size_t maxQueuedBytes) : ws_(std::move(stream)), maxQueued_(maxQueuedBytes) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // dispatch runs enqueue inline when the caller is already on the socket's executor and posts it
  // otherwise; the captured shared_from_this keeps the peer alive until then. The frame is shared,
  // so one frame can go to several peers uncopied.
  void send(std::shared_ptr<const std::string> frame, bool text) override {
    net::dispatch(ws_.get_executor(), [self = this->shared_from_this(), frame = std::move(frame), text]() mutable {
      self->enqueue(Item{std::move(frame), text, nullptr});
    });
  }

  // The reason is cut to 120 bytes because a close frame's payload, the 2-byte code included, may
  // hold at most 125. The close is queued behind frames already waiting, so they are written
  // first.
  void close(uint16_t code, const std::string& reason) override {
    net::dispatch(ws_.get_executor(), [self = this->shared_from_this(), code, reason] {
      auto why = std::make_unique<websocket::close_reason>();
      why->code = code;
      why->reason = reason.substr(0, 120);
      self->enqueue(Item{nullptr, true, std::move(why)});
    });
  }

  using FrameHandler = std::function<void(std::shared_ptr<const std::string>, bool)>;

  // Reads messages until the socket ends: each goes to onFrame, then onEnd runs once.
  void startReading(FrameHandler onFrame, std::function<void()> onEnd) {
    onFrame_ = std::move(onFrame);
    onEnd_ = std::move(onEnd);
    readMessageStart();
  }

 private:
  // The first bytes of a message land in a small buffer of the peer's own, and the message
  // gets its string once beast knows the size: a socket waiting for its next message holds
  // no read buffer, and a message is copied once.
  void readMessageStart() {
    // One read fills at most the 256 bytes of start_; a 100-byte message arrives whole here and
    // readMessageRest hands it on at once.
    ws_.async_read_some(net::buffer(start_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->readEnded();
      self->message_.assign(self->start_.data(), n);
      self->readMessageRest();
    });
  }

  void readMessageRest() {
    if (ws_.is_message_done()) {
      onFrame_(std::make_shared<const std::string>(std::move(message_)), ws_.got_text());
      message_ = std::string();
      return readMessageStart();
    }
    // The string grows by beast's hint for the rest of the current frame, or by 256 when beast has
    // no better figure, and is shrunk after the read to what arrived.
    size_t old = message_.size(), more = ws_.read_size_hint(start_.size());
    message_.resize(old + more);
    ws_.async_read_some(net::buffer(message_.data() + old, more),
                        [self = this->shared_from_this(), old](beast::error_code ec, size_t n) {
                          // Resized before the error test so that a failed read leaves no unfilled
                          // tail in message_.
                          self->message_.resize(old + n);
                          if (ec) return self->readEnded();
                          self->readMessageRest();
                        });
  }

  void readEnded() {
    // Moved into a local so that clearing the members cannot destroy the function while it runs,
    // and a second call finds nothing to run.
    auto onEnd = std::move(onEnd_);
    onFrame_ = nullptr;  // they may hold the channel, which holds this peer
    onEnd_ = nullptr;
    message_ = std::string();
    if (onEnd) onEnd();
  }

  // Either a data frame with its text flag, or, when close is set, a close request; the reason
  // sits on the heap so its address stays fixed while the Item moves.
  struct Item {
    std::shared_ptr<const std::string> frame;
    bool text;
    std::unique_ptr<websocket::close_reason> close;
  };

  // Runs only on the socket's executor, since send and close dispatch there, so the queue needs no
  // lock. Nothing is queued after a close or once the peer is dead. With the default 32 MiB frame
  // limit the cap is 128 MiB, and the frame that would pass it kills the socket instead of being
  // queued.
  void enqueue(Item item) {
    if (closeQueued_ || dead_) return;
    if (item.close) {
      closeQueued_ = true;
    } else {
      // Counts bytes waiting to be written; writeNext subtracts each frame's size as its write
      // starts.
      queued_ += item.frame->size();
      // A reader that does not keep up is let go rather than buffered without end.
      if (queued_ > maxQueued_) {
        dead_ = true;
        dropQueue();
        // Closing the TCP socket makes the pending read fail, so readEnded runs and the end
        // handler reaches the hub.
        closeSocket(ws_.next_layer());
        return;
      }
    }
    queue_.push_back(std::move(item));
    if (!writing_) {
      writing_ = true;
      writeNext();
    }
  }

  // shrink_to_fit hands the vector's memory back, and head_ returns to 0 so writeNext sees an
  // empty queue.
  void dropQueue() {
    queue_.clear();
    queue_.shrink_to_fit();
    head_ = 0;
  }

  // One frame at a time; each completion starts the next.
  void writeNext() {
    // head_ walks the vector instead of erasing from its front; when it reaches the end the vector
    // is emptied and reused.
    if (dead_ || head_ == queue_.size()) {
      writing_ = false;
      // Keep a small queue for the next frame; give back what a burst grew.
      if (queue_.capacity() > 16) dropQueue();
      queue_.clear();
      head_ = 0;
      return;
    }
    Item item = std::move(queue_[head_++]);
    if (item.close) {
      // The raw pointer is taken before the unique_ptr moves into the handler, where keep owns the
      // reason until async_close completes. closeQueued_ stays set, so nothing is written after
      // the close.
      auto* why = item.close.get();
      ws_.async_close(*why, [self = this->shared_from_this(), keep = std::move(item.close)](beast::error_code) {
        self->writing_ = false;
        self->dropQueue();
      });
      return;
    }
    queued_ -= item.frame->size();
    // The opcode applies to the next write, which is this one because only one write runs at a
    // time.
    ws_.text(item.text);
    const std::string& bytes = *item.frame;
    // The handler holds the frame, so the bytes stay alive until the write completes.
    ws_.async_write(net::buffer(bytes), [self = this->shared_from_this(), frame = std::move(item.frame)](
                                            beast::error_code ec, size_t) {
      // A failed write marks the peer dead; writeNext then finds dead_ and stops.
      if (ec) {
        self->dead_ = true;
        self->dropQueue();
      }
      self->writeNext();
    });
  }

  websocket::stream<Stream> ws_;
  // The first read of each message lands here; message_ exists only while a message is being
  // assembled.
  std::array<char, 256> start_;
  std::string message_;
  FrameHandler onFrame_;
  std::function<void()> onEnd_;
  size_t maxQueued_;
  std::vector<Item> queue_;
  // Index of the next Item to write in queue_.
  size_t head_ = 0;
  size_t queued_ = 0;
  // writing_ is true while a write or close is in flight; closeQueued_ refuses frames after a
  // close; dead_ refuses everything after an overflow or failed write.
  bool writing_ = false, closeQueued_ = false, dead_ = false;
};

// Looks only at the text after the last dot: "pkg.tar.xz" gives "xz" and application/x-xz, and a
// name without a dot gets application/octet-stream.
std::string contentTypeOf(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "webmanifest") return "application/manifest+json";
  if (ext == "xz") return "application/x-xz";
  return "application/octet-stream";
}

// File names served from a folder: no separators, no leading dot.
bool isPlainFileName(std::string_view name) {
  // Only ASCII letters, digits, '.', '-' and '_' pass, so a name holding '/', '\\' or '%' is
  // refused and ".." already fails the leading-dot test; names are at most 200 characters.
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

// Each kept byte picks a symbol by its remainder mod 62, so byte 70 gives index 8, 'I'. Bytes 248
// to 255 are dropped, and the outer loop draws again if too many were dropped to reach n.
std::string randomCode(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    for (unsigned char c : randomBytes(n * 2)) {
      if (c < 248 && out.size() < n) out += alphabet[c % 62];  // 248 = 4 * 62: no bias
    }
  }
  return out;
}

// Served at "/" when webDir holds no index.html.
const char* kIndexPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillo relay</title></head>
<body><h1>Quillo relay</h1><p>This service connects the Quillo PC program with a phone. Open the link shown by the PC program's QR code on your phone.</p></body></html>
)";

}  // namespace

// Holds the listening socket, TLS context, rate limiters and purge timer; accepting and purging
// run on the server's own io_context, request handling on the worker threads.
struct RelayServer::Impl {
  Impl(RelayServer& s)
      : server(s), sslContext(ssl::context::tls_server), acceptor(s.ioc_),
        newChannelLimit(s.config_.rateNewChannelPerMinute), shortenLimit(s.config_.rateShortenPerMinute),
        purgeTimer(s.ioc_) {}

  RelayServer& server;
  ssl::context sslContext;
  tcp::acceptor acceptor;
  RateLimiter newChannelLimit, shortenLimit;
  net::steady_timer purgeTimer;
  size_t nextWorker = 0;  // used by the accept loop only

  const RelayConfig& cfg() const { return server.config_; }
  Hub& hub() { return *server.hub_; }

  // The rate limiters get steady-clock milliseconds, so changes of the wall clock do not affect
  // them.
  static int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::string clientAddress(const Request& req, const std::string& peerAddr) const {
    if (!cfg().behindProxy) return peerAddr;
    // The proxy appends the address it saw; earlier entries come from the client and are not trusted.
    auto xff = req["X-Forwarded-For"];
    if (xff.empty()) return peerAddr;
    auto comma = xff.rfind(',');
    std::string last(comma == std::string_view::npos ? xff : xff.substr(comma + 1));
    auto b = last.find_first_not_of(' ');
    return b == std::string::npos ? peerAddr : last.substr(b);
  }

  // The host the phone URL must name in shorten: the configured public host, else this request's
  // Host header.
  std::string ownHost(const Request& req) const {
    return cfg().publicHost.empty() ? std::string(req[http::field::host]) : cfg().publicHost;
  }

  // Lists the phone socket URLs the hub may compare against, from the public host and then the
  // Host header. "r.example:443" yields the URL with and without ":443", "r.example" and "[::1]"
  // also get a ":443" form, and "r.example:8443" yields only itself.
  std::vector<std::string> phoneWsCandidates(const Request& req) const {
    std::vector<std::string> hosts;
    if (!cfg().publicHost.empty()) hosts.push_back(cfg().publicHost);
    hosts.emplace_back(req[http::field::host]);
    std::vector<std::string> out;
    for (const auto& h : hosts) {
      if (h.empty()) continue;
      out.push_back("wss://" + h + "/channelByPhone");
      // Browsers leave out the default port that the PC may have written.
      if (h.size() > 4 && h.compare(h.size() - 4, 4, ":443") == 0)
        out.push_back("wss://" + h.substr(0, h.size() - 4) + "/channelByPhone");
      else if (h.find(':') == std::string::npos || h.back() == ']')
        out.push_back("wss://" + h + ":443/channelByPhone");
    }
    return out;
  }

  // Every text answer carries the request's HTTP version and keep-alive choice, and no-store so
  // nothing is cached.
  StringResponse textResponse(const Request& req, http::status status, std::string body, const std::string& type) {
    StringResponse res{status, req.version()};
    res.set(http::field::server, "quillo-relay");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  StringResponse jsonResponse(const Request& req, const json::object& obj) {
    return textResponse(req, http::status::ok, json::serialize(obj), "application/json");
  }

  StringResponse notFound(const Request& req) {
    return textResponse(req, http::status::not_found, "not found\n", "text/plain; charset=utf-8");
  }

  // Returns nothing when the file cannot be opened, so callers can fall back; no-cache lets
  // browsers keep a copy but revalidate it.
  std::optional<FileResponse> fileResponse(const Request& req, const std::string& path) {
    beast::error_code ec;
    http::file_body::value_type body;
    body.open(path.c_str(), beast::file_mode::scan, ec);
    if (ec) return std::nullopt;
    FileResponse res{std::piecewise_construct, std::make_tuple(std::move(body)),
                     std::make_tuple(http::status::ok, req.version())};
    res.set(http::field::server, "quillo-relay");
    res.set(http::field::content_type, contentTypeOf(path));
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  // routeGet sets exactly one of the two, the notFound fallback covering the case where a file
  // failed to open; route sets text only for HEAD.
  struct Response {
    std::optional<StringResponse> text;
    std::optional<FileResponse> file;
  };

  // HEAD answers like GET without the body (the PC program measures its hosts
  // with HEAD); requests that change something take GET only.
  Response route(const Request& req, const std::string& peerAddr) {
    if (req.method() == http::verb::head) {
      std::string path = pathOf(std::string(req.target()));
      if (path == "/newChannel" || path == "/s/new") {
        Response r;
        r.text = textResponse(req, http::status::method_not_allowed, "GET only\n", "text/plain; charset=utf-8");
        return r;
      }
      // Builds the full GET answer, keeps its status and headers, and sends an empty body with the
      // GET body's length: a 5000-byte file gives Content-Length 5000 and no body.
      Request asGet = req;
      asGet.method(http::verb::get);
      Response full = routeGet(asGet, peerAddr);
      Response r;
      StringResponse head;
      uint64_t length = 0;
      if (full.text) {
        head.base() = full.text->base();
        length = full.text->body().size();
      } else if (full.file) {
        head.base() = full.file->base();
        length = full.file->body().size();
      }
      head.content_length(length);
      r.text = std::move(head);
      return r;
    }
    return routeGet(req, peerAddr);
  }

  // Absent query keys read as empty strings, since the map's operator[] inserts them.
  Response routeGet(const Request& req, const std::string& peerAddr) {
    Response r;
    if (req.method() != http::verb::get) {
      r.text = textResponse(req, http::status::method_not_allowed, "GET only\n", "text/plain; charset=utf-8");
      return r;
    }
    std::string target(req.target());
    std::string path = pathOf(target);
    auto query = parseQuery(target);
    const std::string& web = cfg().webDir;

    if (path == "/newChannel") {
      if (!newChannelLimit.allow(clientAddress(req, peerAddr), monotonicMs())) {
        r.text = textResponse(req, http::status::too_many_requests, "too many requests\n", "text/plain; charset=utf-8");
      } else {
        // The hub builds the JSON answer, errors included, from id, ver and token.
        r.text = jsonResponse(req, hub().newChannel(query["id"], query["ver"], query["token"]));
      }
    } else if (path == "/s/test" || path == "/testChannel") {
      r.text = jsonResponse(req, {{"status", "ok"}});
    } else if (path == "/s/new") {
      r.text = shorten(req, peerAddr, query);
    } else if (path.rfind("/s/", 0) == 0) {
      // The code is the text after "/s/", looked up with the hub's current time.
      auto url = hub().store().shortUrl(path.substr(3), hub().nowMs());
      if (!url) {
        r.text = notFound(req);
      } else {
        r.text = textResponse(req, http::status::found, "", "text/plain; charset=utf-8");
        // Without a configured public host, the stored link's host came from the Host header of
        // the request that stored it, which its sender chooses: the phone is sent to the link's
        // page on the host it asked, so that a short link never leads away from this service.
        std::string location = *url;
        if (cfg().publicHost.empty()) {
          auto slash = url->find('/', std::string_view("https://").size());
          location = slash == std::string::npos ? "/" : url->substr(slash);
        }
        r.text->set(http::field::location, location);
      }
    } else if (path == "/") {
      r.file = fileResponse(req, web + "/index.html");
      if (!r.file) r.text = textResponse(req, http::status::ok, kIndexPage, "text/html; charset=utf-8");
    } else if (isPhonePagePath(path)) {
      // Every path accepted by isPhonePagePath serves the one phone.html.
      r.file = fileResponse(req, web + "/phone.html");
    } else if (path == "/en/phoneTerminated.html" || path == "/zh-Hans/phoneTerminated.html" ||
               path == "/zh-Hant/phoneTerminated.html") {
      r.file = fileResponse(req, web + "/phoneTerminated.html");
    } else if (path.rfind("/phone/", 0) == 0 && isPlainFileName(path.substr(7))) {
      r.file = fileResponse(req, web + "/" + path.substr(7));
    } else if (path == "/download/packages.json") {
      // A missing package folder or list file still answers an empty JSON list.
      if (!cfg().packageDir.empty()) r.file = fileResponse(req, cfg().packageDir + "/packages.json");
      if (!r.file) r.text = textResponse(req, http::status::ok, "[]", "application/json");
    } else if (path.rfind("/download/", 0) == 0 && isPlainFileName(path.substr(10)) && !cfg().packageDir.empty()) {
      r.file = fileResponse(req, cfg().packageDir + "/" + path.substr(10));
    }
    if (!r.text && !r.file) r.text = notFound(req);
    return r;
  }

  // Checks run in order: rate limit, required key and url, the check value h against
  // shortenCheck(key, url), then whether url is this service's phone URL. The link expires after
  // shortUrlLifetime, 1,200,000 ms by default, and when putShortUrl refuses a code the loop draws
  // another 10-character code.
  StringResponse shorten(const Request& req, const std::string& peerAddr, std::map<std::string, std::string>& q) {
    // Refused with a non-JSON answer: the PC then simply tries again later.
    if (!shortenLimit.allow(clientAddress(req, peerAddr), monotonicMs()))
      return textResponse(req, http::status::too_many_requests, "too many requests\n", "text/plain; charset=utf-8");
    // q is taken non-const because operator[] inserts an empty string for an absent key, which the
    // checks below then refuse.
    const std::string &key = q["key"], &url = q["url"];
    auto refuse = [&](const char* reason) { return jsonResponse(req, {{"status", "error"}, {"reason", reason}}); };
    if (key.empty() || url.empty()) return refuse("key and url are required");
    if (shortenCheck(key, url) != q["h"]) return refuse("check value does not match");
    if (!isOwnPhoneUrl(url, ownHost(req))) return refuse("only links to this service's phone page are shortened");
    int64_t expires = hub().nowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(cfg().shortUrlLifetime).count();
    std::string code;
    do {
      code = randomCode(10);
    } while (!hub().store().putShortUrl(code, url, expires));
    return jsonResponse(req, {{"status", "ok"}, {"url", "/s/" + code}});
  }

  template <class WsStream>
  void configure(WsStream& ws) {
    websocket::stream_base::timeout t;
    t.handshake_timeout = cfg().handshakeTimeout;
    t.idle_timeout = cfg().wsIdleTimeout;
    t.keep_alive_pings = true;
    ws.set_option(t);
    ws.read_message_max(cfg().maxFrameBytes);
    ws.auto_fragment(false);
    if (cfg().deflate) {
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      ws.set_option(pmd);
    }
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "quillo-relay"); }));
  }

  template <class Stream>
  awaitable<void> writeRefusal(Stream& stream, const Request& req, http::status status, const char* text) {
    auto res = textResponse(req, status, text, "text/plain; charset=utf-8");
    res.keep_alive(false);
    setDeadline(stream, cfg().httpIdleTimeout);
    co_await http::async_write(stream, res, kAwait);
  }

  // Which of the network threads serves a socket's io_context.
  int workerOf(const net::any_io_executor& ex) const {
    auto* ctx = &net::query(ex, net::execution::context);
    for (size_t i = 0; i < server.workers_.size(); ++i)
      if (static_cast<net::execution_context*>(server.workers_[i].get()) == ctx) return static_cast<int>(i);
    return -1;
  }

  // Both sockets of a channel are served on one thread: the first to arrive chooses it, and
  // the other moves there before its upgrade, so that a forwarded frame never changes thread.
  template <class Stream>
  awaitable<void> upgrade(Stream stream, Request req) {
    std::string target(req.target());
    std::string path = pathOf(target);
    auto q = parseQuery(target);
    std::shared_ptr<Channel> ch;
    if (path == "/channel")
      ch = hub().findForPc(q["id"], q["token"]);
    else if (path == "/channelByPhone")
      ch = hub().newestChannelOf(q["id"]);
    int here = workerOf(stream.get_executor());
    // Plain sockets (behind a proxy) stay where they are: their stream keeps timers of its own.
    if (ch && here >= 0 && std::is_same_v<Stream, TlsSocket>) {
      int home = -1;
      ch->home.compare_exchange_strong(home, here);
      home = ch->home.load();
      if (home != here && home >= 0 && home < static_cast<int>(server.workers_.size())) {
        beast::error_code ec;
        if constexpr (std::is_same_v<Stream, TlsSocket>) stream.rebind(*server.workers_[home], ec);
        if (ec) co_return;
        auto ex = stream.get_executor();
        // Spawned rather than awaited, because this coroutine still runs on the old worker.
        net::co_spawn(ex, upgradeHere(std::move(stream), std::move(req)), logException);
        co_return;
      }
    }
    co_await upgradeHere(std::move(stream), std::move(req));
  }

  template <class Stream>
  awaitable<void> upgradeHere(Stream stream, Request req) {
    std::string target(req.target());
    std::string path = pathOf(target);
    auto q = parseQuery(target);
    // With the default 32 MiB frame limit, each peer may queue up to 128 MiB.
    const size_t maxQueued = cfg().maxFrameBytes * 4;
    if (path == "/channel") {
      // Looked up again here, since upgrade may have moved the socket and dropped its first
      // lookup.
      auto ch = hub().findForPc(q["id"], q["token"]);
      if (!ch) {
        co_await writeRefusal(stream, req, http::status::forbidden, "unknown channel or wrong token\n");
        co_return;
      }
      auto peer = std::make_shared<WsPeer<Stream>>(std::move(stream), maxQueued);
      configure(peer->ws());
      auto [ec] = co_await peer->ws().async_accept(req, kAwait);
      if (ec) co_return;
      if (!hub().attachPc(ch, peer)) {
        // A refused PC still reads with empty handlers so the close handshake completes; readEnded
        // skips the null end handler.
        peer->close(1008, "the channel is taken");
        peer->startReading([](auto&&, bool) {}, nullptr);
        co_return;
      }
      // The channel holds the peer, so the peer's handlers hold the channel weakly. A channel
      // that is gone has ended, and the frames and the end of its sockets mean nothing more.
      Peer* p = peer.get();
      std::weak_ptr<Channel> weak = ch;
      peer->startReading(
          [this, weak](std::shared_ptr<const std::string> frame, bool text) {
            if (auto c = weak.lock()) hub().pcFrame(c, std::move(frame), text);
          },
          [this, weak, p] {
            if (auto c = weak.lock()) hub().pcGone(c, p);
          });
    } else if (path == "/channelByPhone") {
      auto peer = std::make_shared<WsPeer<Stream>>(std::move(stream), maxQueued);
      configure(peer->ws());
      auto [ec] = co_await peer->ws().async_accept(req, kAwait);
      if (ec) co_return;
      // Refusals are told with a close code after the upgrade: a browser cannot see an HTTP status.
      auto result = hub().attachPhone({peer, q["id"], q["token"], q["t"], q["h"], q["ticket"], phoneWsCandidates(req)});
      if (!result.channel) {
        peer->close(result.closeCode, result.reason);
        peer->startReading([](auto&&, bool) {}, nullptr);
        co_return;
      }
      Peer* p = peer.get();
      std::weak_ptr<Channel> weak = result.channel;
      peer->startReading(
          [this, weak, p](std::shared_ptr<const std::string> frame, bool text) {
            if (auto c = weak.lock()) hub().phoneFrame(c, p, std::move(frame), text);
          },
          [this, weak, p] {
            if (auto c = weak.lock()) hub().phoneGone(c, p);
          });
    } else {
      co_await writeRefusal(stream, req, http::status::not_found, "not found\n");
    }
  }

  template <class Stream>
  awaitable<void> serveHttp(Stream stream, std::string peerAddr) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(16 * 1024);
      setDeadline(stream, cfg().httpIdleTimeout);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kAwait);
      if (ec) break;
      Request req = parser.release();
      if (websocket::is_upgrade(req)) {
        clearDeadline(stream);
        // The stream moves into the upgrade, so this coroutine returns without the shutdown below.
        co_await upgrade(std::move(stream), std::move(req));
        co_return;
      }
      Response res = route(req, peerAddr);
      bool keepAlive = req.keep_alive();
      beast::error_code wec;
      if (res.file) {
        auto [e, m] = co_await http::async_write(stream, *res.file, kAwait);
        wec = e;
      } else {
        auto [e, m] = co_await http::async_write(stream, *res.text, kAwait);
        wec = e;
      }
      // Ends on a write error or when the client asked to close.
      if (wec || !keepAlive) break;
    }
    setDeadline(stream, std::chrono::seconds(5));
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
      co_await stream.async_shutdown(kAwait);
    }
  }

  awaitable<void> serveTls(tcp::socket socket, std::string peerAddr) {
    // The handshake must finish within handshakeTimeout, 15 s by default; serveHttp then sets its
    // own deadlines.
    TlsSocket stream(std::move(socket), sslContext.native_handle());
    stream.expires_after(cfg().handshakeTimeout);
    auto [ec] = co_await stream.async_handshake(kAwait);
    if (ec) co_return;
    co_await serveHttp(std::move(stream), std::move(peerAddr));
  }

  awaitable<void> acceptLoop() {
    net::steady_timer backoff(server.ioc_);
    for (;;) {
      auto [ec, accepted] = co_await acceptor.async_accept(kAwait);
      if (ec) {
        // operation_aborted comes from stopAccepting closing the listening socket.
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors and the like: give the system a moment instead of spinning.
        Log("relay accept:", ec.message());
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(kAwait);
        continue;
      }
      // Accepted here, served by the network threads in turn.
      tcp::socket socket(std::move(accepted));
      beast::error_code ignored;
      // Workers take connections in turn, so with 4 workers they go to 0, 1, 2, 3, 0 and onward; a
      // socket that cannot move is dropped.
      moveToContext(socket, *server.workers_[nextWorker++ % server.workers_.size()], ignored);
      if (ignored) continue;
      socket.set_option(tcp::no_delay(true), ignored);
      // Fails when the client has already left; the address is then empty.
      auto endpoint = socket.remote_endpoint(ignored);
      std::string addr = ignored ? std::string() : endpoint.address().to_string();
      auto ex = socket.get_executor();
      if (cfg().behindProxy)
        net::co_spawn(ex, serveHttp(beast::tcp_stream(std::move(socket)), std::move(addr)), logException);
      else
        net::co_spawn(ex, serveTls(std::move(socket), std::move(addr)), logException);
    }
  }

  // Every 60 seconds the store purges with the current day number and time; the cancel in
  // stopAccepting ends the loop.
  awaitable<void> purgeLoop() {
    for (;;) {
      purgeTimer.expires_after(std::chrono::seconds(60));
      auto [ec] = co_await purgeTimer.async_wait(kAwait);
      if (ec) co_return;
      int64_t now = hub().nowMs();
      hub().store().purge(hub().dayOf(now), now);
    }
  }
};

// A null store is replaced by an in-memory MemoryStore.
RelayServer::RelayServer(net::io_context& ioc, RelayConfig config, std::shared_ptr<RelayStore> store, Clock clock)
    : ioc_(ioc), config_(std::move(config)), store_(store ? std::move(store) : std::make_shared<MemoryStore>()),
      clock_(std::move(clock)) {}

RelayServer::~RelayServer() {
  // Worker threads stop first, so none touches a peer while the peers are dropped.
  stopWorkers();
  // The sockets belong to the workers' io_contexts: none may outlive them.
  if (hub_) hub_->dropPeers();
  workers_.clear();
  impl_.reset();
}

// Dropping the work guards lets run return, stop makes it return at once despite pending work, and
// join waits for each thread. The io_contexts stay, holding their sockets, until the destructor
// clears them.
void RelayServer::stopWorkers() {
  workGuards_.clear();
  for (auto& w : workers_) w->stop();
  for (auto& t : workerThreads_) t.join();
  workerThreads_.clear();
}

// Order matters: the Hub and the worker contexts exist before Impl and the sockets that use them,
// and the worker threads start last. The accept and purge loops are spawned on ioc_, which start
// does not run.
Error RelayServer::start() {
  std::string secret;
  if (!config_.secretFile.empty()) {
    std::ifstream in(config_.secretFile, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    if (!in.good() && !in.eof()) return Error("cannot read " + config_.secretFile);
    // Counted after stripping: 16 characters plus a newline pass.
    if (content.size() < 16) return Error("the secret file must hold at least 16 characters");
    secret = content;
  } else {
    secret = randomBytes(32);
  }
  hub_ = std::make_unique<Hub>(ioc_.get_executor(), config_, store_, clock_, secret);
  // hardware_concurrency may report 0, hence the floor of one thread.
  int threads = config_.threads > 0 ? config_.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // A concurrency hint of 1 tells asio that one thread runs each context.
  for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<net::io_context>(1));
  impl_ = std::make_unique<Impl>(*this);

  if (!config_.behindProxy) {
    auto& ctx = impl_->sslContext;
    beast::error_code ec;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // Sets TLS 1.2 as the lowest version directly in OpenSSL, besides the option flags above.
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    // Idle connections give their buffers back: thousands of phones sit idle most of the time.
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    ctx.use_certificate_chain_file(config_.certFile, ec);
    if (ec) return Error("cannot load certificate " + config_.certFile + ": " + ec.message());
    ctx.use_private_key_file(config_.keyFile, ssl::context::pem, ec);
    if (ec) return Error("cannot load key " + config_.keyFile + ": " + ec.message());
  }

  beast::error_code ec;
  auto address = net::ip::make_address(config_.listenAddress, ec);
  if (ec) return Error("bad listen address " + config_.listenAddress);
  tcp::endpoint endpoint(address, config_.listenPort);
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  // Lets a restart bind the port while old connections are still closing.
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error("cannot listen on " + config_.listenAddress + ":" + std::to_string(config_.listenPort) + ": " +
                       ec.message());
  // Read back so that listenPort 0 gives the port the system chose.
  port_ = acc.local_endpoint().port();
  net::co_spawn(ioc_, impl_->acceptLoop(), logException);
  net::co_spawn(ioc_, impl_->purgeLoop(), logException);
  // The work guards keep each worker's run from returning while it has no sockets yet.
  for (auto& w : workers_) {
    workGuards_.emplace_back(w->get_executor());
    workerThreads_.emplace_back([ctx = w.get()] { ctx->run(); });
  }
  return {};
}

void RelayServer::stopAccepting() {
  if (!impl_) return;
  // Posted to ioc_, where the accept and purge loops run; closing aborts the pending accept and
  // cancelling ends purgeLoop, while open connections carry on.
  net::post(ioc_, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->purgeTimer.cancel();
  });
}

}  // namespace quillo::relay
