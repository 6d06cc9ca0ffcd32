#pragma once

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quillo {

// The main process's task runners: one network thread that runs every
// coroutine, and a small pool for blocking work.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return pool_; }
  void stop();

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_{2};
  std::thread thread_;
};

// The process's runtime, started on first use.
Runtime& runtime();

}  // namespace quillo

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace quillo {

// Runs blocking work on the pool and resumes the calling task with its result,
// so the network thread never waits on it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> offload(F f) {
  using T = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      runtime().blocking(), [f = std::move(f)]() mutable -> boost::asio::awaitable<T> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace quillo
