/*
 * A small HTTP(S) client and WSS dialer on Boost.Beast. httpDo parses the URL with parseUrl and
 * runs each request through once, which connects (via connectTls for https) and calls exchange to
 * write the request and read the reply. httpDo follows redirects itself. dialWebSocket shares
 * parseUrl, connectTls and the single TLS context from tlsClientContext. Each request opens and
 * closes its own connection.
 */
#include "relay/https.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/env.h"
#include "common/log.h"
#include "state/info.h"

namespace quillo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Literal addresses get no SNI, since the TLS server name must be a host name.
bool isIpAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Connects a TLS stream and verifies the peer for host.
asio::awaitable<boost::system::error_code> connectTls(beast::ssl_stream<beast::tcp_stream>& stream,
                                                      const ParsedUrl& u) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, kUseTuple);
  if (rec) co_return rec;
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kUseTuple);
  if (cec) co_return cec;
  if (!isIpAddress(u.host)) SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
  // Along with verify_peer from the context, the certificate must match host, or the handshake
  // fails.
  stream.set_verify_callback(ssl::host_name_verification(u.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kUseTuple);
  co_return hec;
}

template <class Stream>
asio::awaitable<Result<HttpReply>> exchange(Stream& stream, const std::string& method, const ParsedUrl& u,
                                            const HttpOptions& o) {
  // HTTP/1.1 with no body. Host carries the port only when it differs from the scheme's default,
  // e.g. "h:8443", but plain "h" for https on 443.
  http::request<http::empty_body> req{http::string_to_verb(method), u.target, 11};
  bool defaultPort = (u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80");
  req.set(http::field::host, defaultPort ? u.host : u.host + ":" + u.port);
  if (!o.userAgent.empty()) req.set(http::field::user_agent, o.userAgent);
  auto [wec, wn] = co_await http::async_write(stream, req, kUseTuple);
  if (wec) co_return Result<HttpReply>{{}, Error(wec)};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(o.bodyLimit);
  // HEAD replies carry no body, so the parser does not wait for one.
  if (method == "HEAD") parser.skip(true);
  HttpReply reply;
  // With readBody off only the header is read; body stays empty but status and Location are still
  // filled.
  if (!o.readBody) {
    auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (rec) co_return Result<HttpReply>{{}, Error(rec)};
  } else {
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (rec) co_return Result<HttpReply>{{}, Error(rec)};
    reply.body = std::move(parser.get().body());
  }
  reply.status = parser.get().result_int();
  reply.location = std::string(parser.get()[http::field::location]);
  co_return Result<HttpReply>{std::move(reply), {}};
}

asio::awaitable<Result<HttpReply>> once(const std::string& method, const ParsedUrl& u, const HttpOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  if (u.scheme == "https") {
    beast::ssl_stream<beast::tcp_stream> stream(ex, tlsClientContext());
    // One deadline set before connecting covers connect, handshake, write and read on the stream
    // together, not each step separately.
    beast::get_lowest_layer(stream).expires_after(o.timeout);
    if (auto ec = co_await connectTls(stream, u)) co_return Result<HttpReply>{{}, Error(ec)};
    auto r = co_await exchange(stream, method, u, o);
    beast::get_lowest_layer(stream).close();
    co_return r;
  }
  beast::tcp_stream stream(ex);
  stream.expires_after(o.timeout);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, kUseTuple);
  if (rec) co_return Result<HttpReply>{{}, Error(rec)};
  auto [cec, ep] = co_await stream.async_connect(endpoints, kUseTuple);
  if (cec) co_return Result<HttpReply>{{}, Error(cec)};
  auto r = co_await exchange(stream, method, u, o);
  stream.close();
  co_return r;
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view url) {
  ParsedUrl u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  u.scheme = std::string(url.substr(0, sep));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in URLs
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else {
    // Without brackets the last ':' splits the port off; "h:" leaves an empty port, which then
    // takes the default.
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return std::nullopt;
  if (u.port.empty()) u.port = (u.scheme == "https" || u.scheme == "wss") ? "443" : "80";
  for (char c : u.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (u.scheme != "https" && u.scheme != "http" && u.scheme != "wss" && u.scheme != "ws") return std::nullopt;
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  u.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return u;
}

ssl::context& tlsClientContext() {
  // Built once, on the first call, so isProduction and QL_CA_FILE are read only then. Protocols
  // below TLS 1.2 are off, and peers are verified against the system store plus, outside
  // production, the extra CA file.
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    bool production = info.Read([](const InfoFields& f) { return f.isProduction; });
    std::string caFile = GetEnvString("QL_CA_FILE", "");
    if (!production && !caFile.empty()) {
      boost::system::error_code ec;
      c.load_verify_file(caFile, ec);
      if (ec) Log("tlsClientContext : QL_CA_FILE", caFile, ec.message());
    }
    return c;
  }();
  return ctx;
}

asio::awaitable<Result<HttpReply>> httpDo(std::string method, std::string url, HttpOptions options) {
  for (int hops = 0;; ++hops) {
    auto u = parseUrl(url);
    if (!u || u->scheme == "wss" || u->scheme == "ws") {
      // The query may carry the machine id and the pairing token: it is not shown.
      auto q = url.find('?');
      Error err("parse \"" + (q == std::string::npos ? url : url.substr(0, q) + "?...") + "\": invalid URL");
      Log("httpDo : ", err.message());
      co_return Result<HttpReply>{{}, err};
    }
    auto r = co_await once(method, *u, options);
    // The reply is returned as is on error, with redirects off, for a status outside 300–399, with
    // no Location, or at hops 10; so at most 10 redirects are followed (11 requests).
    if (r.err || !options.followRedirects || r.value.status < 300 || r.value.status >= 400 ||
        r.value.location.empty() || hops >= 10) {
      co_return r;
    }
    const std::string& loc = r.value.location;
    if (loc.find("://") != std::string::npos) {
      url = loc;
    } else if (!loc.empty() && loc.front() == '/') {
      url = u->scheme + "://" + (u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host) + ":" +
            u->port + loc;
    } else {
      co_return r;
    }
  }
}

asio::awaitable<Result<std::shared_ptr<WsConn>>> dialWebSocket(std::string url,
                                                                std::chrono::milliseconds handshakeTimeout) {
  using Ws = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  using R = Result<std::shared_ptr<WsConn>>;
  auto u = parseUrl(url);
  if (!u || u->scheme != "wss") co_return R{nullptr, Error("malformed ws or wss URL")};
  auto ex = co_await asio::this_coro::executor;
  Ws ws(ex, tlsClientContext());
  // handshakeTimeout bounds the TCP connect, the TLS handshake and the WebSocket upgrade together.
  beast::get_lowest_layer(ws).expires_after(handshakeTimeout);
  if (auto ec = co_await connectTls(ws.next_layer(), *u)) co_return R{nullptr, Error(ec)};
  beast::websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  ws.set_option(pmd);
  ws.read_message_max(kRelayMessageLimit);
  std::string hostHeader = u->port == "443" ? u->host : u->host + ":" + u->port;
  auto [hec] = co_await ws.async_handshake(hostHeader, u->target, kUseTuple);
  if (hec) co_return R{nullptr, Error(hec)};
  // Removed after the upgrade; left in place, the deadline would close a working connection once
  // handshakeTimeout elapsed.
  beast::get_lowest_layer(ws).expires_never();
  // Keep-alive frames of our own run every 45 s; beyond that, notice a dead peer.
  beast::websocket::stream_base::timeout t{};
  t.handshake_timeout = handshakeTimeout;
  t.idle_timeout = beast::websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // The stream is moved into the shared WsConn, which owns it from here on.
  co_return R{std::make_shared<WsConnOf<beast::ssl_stream<beast::tcp_stream>>>(std::move(ws)), {}};
}

}  // namespace quillo
