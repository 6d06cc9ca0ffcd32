#pragma once

// A real WebSocket over loopback: the program's end is a WsConn served on the
// program's network thread, the other end a plain client that the test drives.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/runtime.h"
#include "server/ws_conn.h"

namespace relaytest {

struct WsPair {
  using ClientWs = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  std::shared_ptr<quillo::WsConn> conn;  // the program's end
  boost::asio::io_context clientIo;
  std::unique_ptr<ClientWs> client;

  WsPair() {
    namespace asio = boost::asio;
    namespace ws = boost::beast::websocket;
    using tcp = asio::ip::tcp;
    auto& io = quillo::runtime().io();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    std::promise<std::shared_ptr<quillo::WsConn>> accepted;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto sock = co_await acceptor.async_accept(asio::use_awaitable);
          ws::stream<boost::beast::tcp_stream> s(std::move(sock));
          co_await s.async_accept(asio::use_awaitable);
          accepted.set_value(std::make_shared<quillo::WsConnOf<boost::beast::tcp_stream>>(std::move(s)));
        },
        asio::detached);
    client = std::make_unique<ClientWs>(clientIo);
    client->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client->handshake("127.0.0.1", "/");
    conn = accepted.get_future().get();
  }

  // The next frame the program sent, or "" when none came within the limit.
  std::string read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    client->next_layer().non_blocking(false);
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(client->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    client->read(buf, ec);
    if (ec) return "";
    return boost::beast::buffers_to_string(buf.data());
  }
  void write(const std::string& text) { client->write(boost::asio::buffer(text)); }
};

}  // namespace relaytest
