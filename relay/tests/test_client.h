/*
 * Each client runs its own io_context through runFor, which runs one asynchronous step at a time.
 * If a step stalls, runFor closes the socket and turns the stall into a timed_out error. TestWs
 * goes through a TCP connect, a TLS handshake and then the WebSocket upgrade. Only after that do
 * send, recv, waitClosed and close make sense. recv records the error and the frame type that the
 * accessors report. httpsGet opens a fresh connection for each call and puts every failure into
 * HttpReply.ec.
 */
#pragma once

// Blocking test clients with real TLS: a WebSocket "PC" or "phone" and an HTTPS GET.
// Every operation has a time limit, so a missing frame fails the test instead of hanging it.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace relaytest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The server certificate must chain to caFile. A nonzero maxVersion sets the allowed range from
// TLS 1.0 up to that OpenSSL version constant and lowers the security level to 0, so handshakes
// with old protocol versions can be tried. With 0, the library defaults stay in place.
inline ssl::context clientContext(const std::string& caFile, int maxVersion = 0) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(caFile);
  ctx.set_verify_mode(ssl::verify_peer);
  if (maxVersion) {
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
  }
  return ctx;
}

// Runs one asynchronous operation on ioc for at most `limit`; on time-out closes `layer`.
template <class Layer, class Start>
boost::system::error_code runFor(net::io_context& ioc, Layer& layer, Start start,
                                 std::chrono::milliseconds limit = 10000ms) {
  // Only the completion handler sets this. If it is still empty after run_for, the operation did
  // not finish within limit.
  std::optional<boost::system::error_code> result;
  start([&](boost::system::error_code ec, auto&&...) { result = ec; });
  // An earlier run left the context stopped, and run would return at once without this restart.
  ioc.restart();
  ioc.run_for(limit);
  if (!result) {
    // Closing the TCP socket makes the pending operation complete with an error. Running the
    // context to the end lets that handler fire while result is still alive, before timed_out is
    // returned.
    beast::get_lowest_layer(layer).close();
    ioc.restart();
    ioc.run();
    return net::error::timed_out;
  }
  return *result;
}

class TestWs {
 public:
  explicit TestWs(const std::string& caFile) : ctx_(clientContext(caFile)), ws_(ioc_, ctx_) {}

  // target: path and query, e.g. "/channel?id=..&token=..".
  boost::system::error_code connect(uint16_t port, const std::string& target, const std::string& host = "127.0.0.1") {
    auto& tcpLayer = beast::get_lowest_layer(ws_);
    auto ec = runFor(ioc_, ws_, [&](auto h) { tcpLayer.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), h); });
    if (ec) return ec;
    // The TLS server name is always localhost, whatever host is.
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    ec = runFor(ioc_, ws_, [&](auto h) { ws_.next_layer().async_handshake(ssl::stream_base::client, h); });
    if (ec) return ec;
    hostHeader_ = host + ":" + std::to_string(port);
    // The server's upgrade answer is stored in response_ and can be read through
    // handshakeResponse().
    ec = runFor(ioc_, ws_, [&](auto h) { ws_.async_handshake(response_, hostHeader_, target, h); });
    return ec;
  }

  boost::system::error_code send(const std::string& frame, bool text = true) {
    // The frame type applies to this write and to later ones: text by default, binary when text is
    // false.
    ws_.text(text);
    return runFor(ioc_, ws_, [&](auto h) { ws_.async_write(net::buffer(frame), h); });
  }

  // The next message, or nothing when the connection ended (see closeCode()) or nothing came in time.
  std::optional<std::string> recv(std::chrono::milliseconds limit = 10000ms) {
    beast::flat_buffer buf;
    // A close frame from the server, a network error and a time-out all end up in lastError_ and
    // all yield nullopt.
    lastError_ = runFor(ioc_, ws_, [&](auto h) { ws_.async_read(buf, h); }, limit);
    if (lastError_) return std::nullopt;
    // This is updated only for frames actually received, so after a failed read lastText still
    // reports the previous frame.
    lastText_ = ws_.got_text();
    return beast::buffers_to_string(buf.data());
  }

  // Reads until the connection ends; returns the close code the server sent (0 if none).
  uint16_t waitClosed(std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each read gets only what remains of the overall deadline, so a server that keeps sending
      // holds the loop no longer than limit. Any failed read, including a time-out, returns the
      // close code, which stays 0 when no close frame arrived.
      if (!recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
        return closeCode();
    }
    // This is reached only when frames kept arriving until the deadline passed.
    return 0;
  }

  // The code comes from the close frame the stream has received, and is 0 before one arrives.
  uint16_t closeCode() const { return static_cast<uint16_t>(ws_.reason().code); }
  std::string closeReason() const { return std::string(ws_.reason().reason.c_str()); }
  boost::system::error_code lastError() const { return lastError_; }
  bool lastText() const { return lastText_; }
  const websocket::response_type& handshakeResponse() const { return response_; }
  void close() {
    // The limit is short and the result is dropped, so closing a connection that has already ended
    // does not stall the test.
    runFor(ioc_, ws_, [&](auto h) { ws_.async_close(websocket::close_code::normal, h); }, 2000ms);
  }

 private:
  net::io_context ioc_;
  ssl::context ctx_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  websocket::response_type response_;
  std::string hostHeader_;
  boost::system::error_code lastError_;
  bool lastText_ = true;
};

struct HttpReply {
  boost::system::error_code ec;
  int status = 0;
  std::string body;
  std::string location, contentType;
};

inline HttpReply httpsGet(uint16_t port, const std::string& target, const std::string& caFile,
                          const std::string& host = "127.0.0.1") {
  HttpReply reply;
  net::io_context ioc;
  auto ctx = clientContext(caFile);
  // A context, TLS context and stream are created for each call, so two requests share nothing.
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  reply.ec = runFor(ioc, stream, [&](auto h) {
    beast::get_lowest_layer(stream).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), h);
  });
  if (!reply.ec) reply.ec = runFor(ioc, stream, [&](auto h) { stream.async_handshake(ssl::stream_base::client, h); });
  if (reply.ec) return reply;
  // This is an HTTP/1.1 GET with no body, and Host is its only header.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host + ":" + std::to_string(port));
  reply.ec = runFor(ioc, stream, [&](auto h) { http::async_write(stream, req, h); });
  if (reply.ec) return reply;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  reply.ec = runFor(ioc, stream, [&](auto h) { http::async_read(stream, buf, res, h); });
  if (reply.ec) return reply;
  // Status and the two headers are filled only after a complete response. A missing header comes
  // back as an empty string.
  reply.status = res.result_int();
  reply.body = res.body();
  reply.location = std::string(res[http::field::location]);
  reply.contentType = std::string(res[http::field::content_type]);
  return reply;
}

}  // namespace relaytest
