#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quillo::relay {

// A TLS byte stream in which OpenSSL reads and writes the non-blocking TCP socket itself;
// the socket's readiness is awaited through the io_context.
//
// Why not asio::ssl::stream: it holds 34 KB of fixed buffers per connection plus a 34 KB
// BIO pair, which made up most of the relay's memory with thousands of idle WebSockets.
// Here OpenSSL's own record buffers are the only ones, and with SSL_MODE_RELEASE_BUFFERS an
// idle connection gives them back. It also saves a copy of every byte in and out.
//
// Like the other asio streams, one read and one write may be outstanding at a time, all on
// the socket's executor (a strand); the socket must stay on that executor.
class TlsSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type;

  // Takes the socket; `client` picks the side of the handshake.
  TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx, bool client = false);
  TlsSocket(TlsSocket&&) noexcept = default;
  TlsSocket& operator=(TlsSocket&&) noexcept = default;
  ~TlsSocket();

  executor_type get_executor() { return impl_->sock.get_executor(); }
  next_layer_type& next_layer() { return impl_->sock; }
  lowest_layer_type& lowest_layer() { return impl_->sock; }
  SSL* native_handle() { return impl_->ssl; }

  // Moves the connection to another io_context; nothing may be pending on it. The TLS
  // state stays as it is.
  void rebind(boost::asio::io_context& ctx, boost::system::error_code& ec);

  // Closes the socket unless renewed before the time passes (handshake and HTTP requests;
  // WebSockets keep their own time-outs).
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<HandshakeStep, false>{impl_.get(), HandshakeStep{}, false, {}, 0}, token, impl_->sock);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<ReadStep<MutableBuffers>, true>{impl_.get(), ReadStep<MutableBuffers>{buffers}, false, {}, 0}, token, impl_->sock);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<WriteStep<ConstBuffers>, true>{impl_.get(), WriteStep<ConstBuffers>{buffers}, false, {}, 0}, token, impl_->sock);
  }

  // Sends close_notify and waits for the peer's (the socket stays open).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<ShutdownStep, false>{impl_.get(), ShutdownStep{}, false, {}, 0}, token, impl_->sock);
  }

 private:
  // Owned by the socket; the timer's handler holds it weakly so that it can outlive neither.
  struct Deadline {
    Deadline(boost::asio::any_io_executor ex, boost::asio::ip::tcp::socket& s) : timer(std::move(ex)), sock(s) {}
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket& sock;
  };
  struct Impl {
    Impl(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
    boost::asio::ip::tcp::socket sock;
    SSL* ssl = nullptr;
    bool failed = false;  // after a fatal error OpenSSL must not be asked to shut down
    std::shared_ptr<Deadline> deadline;
  };

  // Outcome of one try at an OpenSSL call.
  enum class Try { done, wantRead, wantWrite };
  static Try classify(Impl& impl, int ret, boost::system::error_code& ec);

  struct HandshakeStep {
    Try operator()(Impl& impl, boost::system::error_code& ec, std::size_t&) {
      ERR_clear_error();
      return classify(impl, SSL_do_handshake(impl.ssl), ec);
    }
  };

  template <class Buffers>
  struct ReadStep {
    Buffers buffers;
    Try operator()(Impl& impl, boost::system::error_code& ec, std::size_t& n) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::mutable_buffer b = *it;
        if (b.size() == 0) continue;
        ERR_clear_error();
        return classify(impl, SSL_read_ex(impl.ssl, b.data(), b.size(), &n), ec);
      }
      n = 0;  // nothing asked for
      return Try::done;
    }
  };

  template <class Buffers>
  struct WriteStep {
    Buffers buffers;
    Try operator()(Impl& impl, boost::system::error_code& ec, std::size_t& n) {
      // One record per call: gather the pieces (a WebSocket header and its payload) so they
      // go out as one record and one send, not one each.
      const void* data = nullptr;
      std::size_t size = 0;
      auto begin = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers);
      std::size_t pieces = 0;
      for (auto it = begin; it != end; ++it) {
        boost::asio::const_buffer b = *it;
        if (b.size() == 0) continue;
        if (++pieces == 1) {
          data = b.data();
          size = b.size();
        }
      }
      if (pieces == 0) {
        n = 0;
        return Try::done;
      }
      if (pieces > 1 && size < kRecord) {
        char* scratch = scratchBuffer();
        size = 0;
        for (auto it = begin; it != end && size < kRecord; ++it) {
          boost::asio::const_buffer b = *it;
          std::size_t take = std::min(b.size(), kRecord - size);
          std::memcpy(scratch + size, b.data(), take);
          size += take;
        }
        data = scratch;
      }
      ERR_clear_error();
      return classify(impl, SSL_write_ex(impl.ssl, data, std::min(size, kRecord), &n), ec);
    }
  };

  struct ShutdownStep {
    Try operator()(Impl& impl, boost::system::error_code& ec, std::size_t&) {
      if (impl.failed || !impl.sock.is_open()) return Try::done;
      ERR_clear_error();
      int r = SSL_shutdown(impl.ssl);
      if (r == 1) return Try::done;
      if (r == 0) {
        // Ours is sent; the second call reads the peer's.
        ERR_clear_error();
        r = SSL_shutdown(impl.ssl);
        if (r == 1) return Try::done;
      }
      Try t = classify(impl, r, ec);
      if (t == Try::done && ec == boost::asio::error::eof) ec = {};
      return t;
    }
  };

  // Runs a step until it is done, waiting for the socket in between. A result found at
  // once is handed over through the executor, never from inside the initiating call; one
  // found after a wait is handed over at once.
  template <class Step, bool WithBytes>
  struct Op {
    Impl* impl;
    Step step;
    bool posted = false;
    boost::system::error_code result;
    std::size_t bytes = 0;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waitError = {}) {
      if (posted) return finish(self);
      if (waitError) {
        result = waitError;
        return finish(self);
      }
      if (!impl->sock.is_open()) {
        result = boost::asio::error::bad_descriptor;
        return finish(self);
      }
      switch (step(*impl, result, bytes)) {
        case Try::wantRead:
          waited = true;
          return impl->sock.async_wait(boost::asio::socket_base::wait_read, std::move(self));
        case Try::wantWrite:
          waited = true;
          return impl->sock.async_wait(boost::asio::socket_base::wait_write, std::move(self));
        case Try::done:
          break;
      }
      if (waited) return finish(self);
      posted = true;
      boost::asio::post(impl->sock.get_executor(), std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (WithBytes)
        self.complete(result, bytes);
      else
        self.complete(result);
    }
  };

  static constexpr std::size_t kRecord = 16384;
  static char* scratchBuffer();

  std::unique_ptr<Impl> impl_;
};

// Used by WebSocket close: TLS close_notify both ways, then the TCP teardown.
inline void teardown(boost::beast::role_type role, TlsSocket& socket, boost::system::error_code& ec);

namespace tls_detail {
struct TeardownOp {
  TlsSocket& socket;
  boost::beast::role_type role;
  int stage = 0;
  boost::system::error_code first = {};
  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (stage == 0) {
      stage = 1;
      return socket.async_shutdown(std::move(self));
    }
    if (stage == 1) {
      stage = 2;
      first = ec;
      using boost::beast::websocket::async_teardown;
      return async_teardown(role, socket.next_layer(), std::move(self));
    }
    self.complete(first ? first : ec);
  }
};
}  // namespace tls_detail

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsSocket& socket, Handler&& handler) {
  return boost::asio::async_compose<Handler, void(boost::system::error_code)>(
      tls_detail::TeardownOp{socket, role, 0, {}}, handler, socket.next_layer());
}

// Implementation.


namespace tls_detail {
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A BIO that reads and writes the asio socket's descriptor. It asks the socket whether it
// is still open first: once closed, its descriptor number may already belong to another
// connection.
template <class Io>
int bioTransfer(BIO* bio, bool writing, Io io) {
  BIO_clear_retry_flags(bio);
  auto* sock = static_cast<tcp::socket*>(BIO_get_data(bio));
  if (!sock->is_open()) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = io(sock->native_handle());
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (writing)
        BIO_set_retry_write(bio);
      else
        BIO_set_retry_read(bio);
    }
    return -1;
  }
}

inline int bioWrite(BIO* bio, const char* data, int len) {
  return bioTransfer(bio, true, [&](int fd) { return ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL); });
}

inline int bioRead(BIO* bio, char* data, int len) {
  return bioTransfer(bio, false, [&](int fd) { return ::recv(fd, data, static_cast<size_t>(len), 0); });
}

inline long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

inline int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

inline const BIO_METHOD* socketBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillo asio socket");
    if (!m) throw std::runtime_error("BIO_meth_new");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace tls_detail

inline TlsSocket::TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx, bool client) : impl_(std::make_unique<Impl>(std::move(socket))) {
  boost::system::error_code ignored;
  impl_->sock.non_blocking(true, ignored);
  impl_->ssl = SSL_new(ctx);
  BIO* bio = impl_->ssl ? BIO_new(tls_detail::socketBioMethod()) : nullptr;
  if (!bio) {
    SSL_free(impl_->ssl);
    throw std::runtime_error("SSL_new");
  }
  BIO_set_data(bio, &impl_->sock);
  SSL_set_bio(impl_->ssl, bio, bio);
  SSL_set_mode(impl_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  // Read whatever has arrived in one call, not a record header and then its body.
  SSL_set_read_ahead(impl_->ssl, 1);
  if (client)
    SSL_set_connect_state(impl_->ssl);
  else
    SSL_set_accept_state(impl_->ssl);
}

inline TlsSocket::~TlsSocket() {
  if (!impl_) return;
  impl_->deadline.reset();
  SSL_free(impl_->ssl);
}

inline void TlsSocket::expires_after(std::chrono::steady_clock::duration d) {
  if (!impl_->deadline) impl_->deadline = std::make_shared<Deadline>(impl_->sock.get_executor(), impl_->sock);
  impl_->deadline->timer.expires_after(d);
  impl_->deadline->timer.async_wait([weak = std::weak_ptr<Deadline>(impl_->deadline)](boost::system::error_code ec) {
    if (ec) return;
    auto deadline = weak.lock();
    // A renewal after the timer fired but before this ran leaves the time in the future.
    if (!deadline || deadline->timer.expiry() > std::chrono::steady_clock::now()) return;
    boost::system::error_code ignored;
    deadline->sock.close(ignored);
  });
}

inline void TlsSocket::expires_never() { impl_->deadline.reset(); }

// Moves a connected socket to another io_context; nothing may be pending on it.
inline void moveToContext(boost::asio::ip::tcp::socket& sock, boost::asio::io_context& ctx,
                          boost::system::error_code& ec) {
  auto local = sock.local_endpoint(ec);
  if (ec) return;
  auto fd = sock.release(ec);
  if (ec) return;
  boost::asio::ip::tcp::socket moved(ctx);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  sock = std::move(moved);
}

inline void TlsSocket::rebind(boost::asio::io_context& ctx, boost::system::error_code& ec) {
  impl_->deadline.reset();
  // The BIO points at impl_->sock, which stays the same object.
  moveToContext(impl_->sock, ctx, ec);
  if (!ec) impl_->sock.non_blocking(true, ec);
}

inline TlsSocket::Try TlsSocket::classify(Impl& impl, int ret, boost::system::error_code& ec) {
  ec = {};
  if (ret == 1) return Try::done;
  int err = SSL_get_error(impl.ssl, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Try::wantRead;
    case SSL_ERROR_WANT_WRITE:
      return Try::wantWrite;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      ec = boost::asio::error::eof;
      return Try::done;
    case SSL_ERROR_SYSCALL: {
      impl.failed = true;
      int sysErr = errno;
      if (ERR_peek_error() == 0 && (ret == 0 || sysErr == 0))
        ec = boost::asio::ssl::error::stream_truncated;  // the connection ended without close_notify
      else if (ERR_peek_error() == 0)
        ec = boost::system::error_code(sysErr, boost::system::system_category());
      else
        ec = boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
      return Try::done;
    }
    default: {
      impl.failed = true;
      unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = boost::asio::ssl::error::stream_truncated;
      else
        ec = boost::system::error_code(static_cast<int>(e ? e : static_cast<unsigned long>(err)),
                                       boost::asio::error::get_ssl_category());
      return Try::done;
    }
  }
}

inline char* TlsSocket::scratchBuffer() {
  thread_local char scratch[kRecord];
  return scratch;
}

inline void teardown(boost::beast::role_type role, TlsSocket& socket, boost::system::error_code& ec) {
  // Best effort without waiting: this form is only used by blocking WebSocket calls.
  if (SSL_is_init_finished(socket.native_handle())) {
    ERR_clear_error();
    SSL_shutdown(socket.native_handle());
    ERR_clear_error();
  }
  (void)role;
  socket.next_layer().close(ec);
}

}  // namespace quillo::relay
