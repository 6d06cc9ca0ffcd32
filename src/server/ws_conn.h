#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quillo {

// One received WebSocket message.
struct WsMessage {
  boost::system::error_code ec;
  std::string data;
  bool binary = false;
};

// A WebSocket connection with exactly one writer: any thread may ask it to
// send, and the frames leave one at a time in the order asked. Reading belongs
// to the one task that serves the connection.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using Done = std::function<void(boost::system::error_code)>;

  explicit WsConn(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  virtual ~WsConn() = default;
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Queues one text message; done (optional) runs on the connection's executor with the write result.
  void sendText(std::string text, Done done = {}) { enqueue(Item{std::move(text), Kind::Text, 0, std::move(done)}); }
  // Queues one binary message.
  void sendBinary(std::string bytes, Done done = {}) { enqueue(Item{std::move(bytes), Kind::Binary, 0, std::move(done)}); }
  // Closes the network connection (no close handshake) once everything queued before is written.
  void closeNetwork(Done done = {}) { enqueue(Item{{}, Kind::Close, 0, std::move(done)}); }
  // Once everything queued before is written: sends a close frame with this
  // status code and an empty reason, gives the peer a moment (closeGrace) to
  // answer it, then closes the network connection.
  void closeWithFrame(uint16_t code, Done done = {}) { enqueue(Item{{}, Kind::CloseFrame, code, std::move(done)}); }

  // For threads other than the connection's: queue, then wait for the result.
  boost::system::error_code sendTextAndWait(std::string text, std::chrono::milliseconds limit) {
    auto p = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = p->get_future();
    sendText(std::move(text), [p](boost::system::error_code ec) { p->set_value(ec); });
    if (f.wait_for(limit) != std::future_status::ready) return boost::asio::error::timed_out;
    return f.get();
  }
  void closeNetworkAndWait(std::chrono::milliseconds limit) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    closeNetwork([p](boost::system::error_code) { p->set_value(); });
    f.wait_for(limit);
  }

  // Reads the next message; only the serving task calls it.
  virtual boost::asio::awaitable<WsMessage> readMessage() = 0;

  const boost::asio::any_io_executor& executor() const { return ex_; }

 protected:
  virtual boost::asio::awaitable<boost::system::error_code> writeMessage(const std::string& data, bool binary) = 0;
  virtual void closeSocket() = 0;
  // Starts the close handshake; returns when the close frame is answered or closeGrace has passed.
  virtual boost::asio::awaitable<void> writeClose(uint16_t code) = 0;

  static constexpr std::chrono::milliseconds closeGrace{1000};

 private:
  enum class Kind { Text, Binary, Close, CloseFrame };
  struct Item {
    std::string text;
    Kind kind = Kind::Text;
    uint16_t code = 0;
    Done done;
  };

  void enqueue(Item item) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(item));
      if (writing_) return;
      writing_ = true;
    }
    boost::asio::co_spawn(ex_, drain(shared_from_this()), boost::asio::detached);
  }

  static boost::asio::awaitable<void> drain(std::shared_ptr<WsConn> self) {
    for (;;) {
      Item item;
      {
        std::lock_guard lock(self->mu_);
        if (self->queue_.empty()) {
          self->writing_ = false;
          co_return;
        }
        item = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      boost::system::error_code ec;
      if (item.kind == Kind::Close || item.kind == Kind::CloseFrame) {
        if (!self->closed_) {
          self->closed_ = true;
          if (item.kind == Kind::CloseFrame) co_await self->writeClose(item.code);
          self->closeSocket();
        }
      } else if (self->closed_) {
        ec = boost::asio::error::not_connected;
      } else {
        ec = co_await self->writeMessage(item.text, item.kind == Kind::Binary);
      }
      if (item.done) item.done(ec);
    }
  }

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::deque<Item> queue_;
  bool writing_ = false;
  bool closed_ = false;  // touched only by drain, which runs one at a time
};

// The connection over a concrete stream (plain TCP here; TLS for the relay).
template <class Stream>
class WsConnOf : public WsConn {
 public:
  explicit WsConnOf(boost::beast::websocket::stream<Stream> ws)
      : WsConn(ws.get_executor()), ws_(std::move(ws)) {}

  boost::beast::websocket::stream<Stream>& ws() { return ws_; }

  boost::asio::awaitable<WsMessage> readMessage() override {
    WsMessage m;
    boost::beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, boost::asio::as_tuple(boost::asio::use_awaitable));
    m.ec = ec;
    if (!ec) {
      m.data = boost::beast::buffers_to_string(buf.data());
      m.binary = !ws_.got_text();
    }
    co_return m;
  }

 protected:
  boost::asio::awaitable<boost::system::error_code> writeMessage(const std::string& data, bool binary) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(data), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
  boost::asio::awaitable<void> writeClose(uint16_t code) override {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    auto answered = std::make_shared<asio::experimental::channel<void(boost::system::error_code)>>(executor(), 1);
    asio::co_spawn(executor(), closeHandshake(std::static_pointer_cast<WsConnOf>(shared_from_this()), code, answered),
                   asio::detached);
    // A peer that never answers must not hold the connection open: closing
    // the socket afterwards ends the handshake too.
    asio::steady_timer grace(executor(), closeGrace);
    co_await (answered->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  }

  void closeSocket() override {
    boost::system::error_code ec;
    auto& sock = boost::beast::get_lowest_layer(ws_).socket();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  using Answered = boost::asio::experimental::channel<void(boost::system::error_code)>;
  static boost::asio::awaitable<void> closeHandshake(std::shared_ptr<WsConnOf> self, uint16_t code,
                                                     std::shared_ptr<Answered> answered) {
    auto [ec] = co_await self->ws_.async_close(boost::beast::websocket::close_reason(code),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    answered->try_send(ec);
  }

  boost::beast::websocket::stream<Stream> ws_;
};

}  // namespace quillo
