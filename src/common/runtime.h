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
