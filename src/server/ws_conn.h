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
#include <boost/asio/post.hpp>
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
  void sendText(std::string text, Done done = {}) { enqueue(Item{std::move(text), false, std::move(done)}); }
  // Closes the network connection (no close handshake) once everything queued before is written.
  void closeNetwork(Done done = {}) { enqueue(Item{{}, true, std::move(done)}); }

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
  virtual boost::asio::awaitable<boost::system::error_code> writeText(const std::string& text) = 0;
  virtual void closeSocket() = 0;

 private:
  struct Item {
    std::string text;
    bool close = false;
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
      if (item.close) {
        if (!self->closed_) {
          self->closed_ = true;
          self->closeSocket();
        }
      } else if (self->closed_) {
        ec = boost::asio::error::not_connected;
      } else {
        ec = co_await self->writeText(item.text);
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
  boost::asio::awaitable<boost::system::error_code> writeText(const std::string& text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(text), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
  void closeSocket() override {
    boost::system::error_code ec;
    auto& sock = boost::beast::get_lowest_layer(ws_).socket();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  boost::beast::websocket::stream<Stream> ws_;
};

}  // namespace quillo
