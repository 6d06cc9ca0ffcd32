/*
 * Sends one plain-HTTP GET and waits only for the response header. httpGetDiscard splits the URL
 * and runs the doGet coroutine on a private io_context until it ends. It then returns the Error
 * the coroutine stored, and an empty Error means the header arrived, whatever its status.
 */
#include "common/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quillo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

struct PlainUrl {
  std::string host, port, target;
};

bool splitHttpUrl(const std::string& url, PlainUrl& out) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  out.host = authority.substr(0, colon);
  // Without a colon in the authority, the port is 80.
  out.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  return !out.host.empty();
}

asio::awaitable<void> doGet(PlainUrl u, std::chrono::milliseconds timeout, Error& err) {
  auto ex = co_await asio::this_coro::executor;
  try {
    asio::ip::tcp::resolver resolver(ex);
    beast::tcp_stream stream(ex);
    // This deadline bounds the connect, the write and the header read on this stream, but not name
    // resolution.
    stream.expires_after(timeout);
    auto endpoints = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    req.set(http::field::host, u.host + ":" + u.port);
    req.set(http::field::user_agent, "quillo");
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the answer itself is not needed
    // Only the header is read, and its status code is never checked.
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  } catch (const boost::system::system_error& e) {
    // Time-outs and network errors alike become message text, and the stored cause stays empty.
    err = Error(e.code().message());
  }
}

}  // namespace

Error httpGetDiscard(const std::string& url, std::chrono::milliseconds timeout) {
  PlainUrl u;
  if (!splitHttpUrl(url, u)) return Error("not an http URL: " + url);
  asio::io_context ioc;
  Error err;
  asio::co_spawn(ioc, doGet(u, timeout, err), asio::detached);
  // run returns once the coroutine has finished, so err is final here and doGet no longer uses its
  // reference.
  ioc.run();
  return err;
}

}  // namespace quillo
