#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "hub.h"
#include "rate_limiter.h"
#include "relay_config.h"
#include "store.h"

namespace quillo::relay {

// The HTTPS and secure WebSocket front of the relay. Accepting and the channels' timers run
// on the given io_context; the connections are served by network threads of the server's own
// (config.threads of them, one io_context each), which it stops when it is destroyed.
class RelayServer {
 public:
  RelayServer(boost::asio::io_context& ioc, RelayConfig config, std::shared_ptr<RelayStore> store = nullptr,
              Clock clock = systemClockMs);
  ~RelayServer();

  // Loads the certificate, binds and starts accepting.
  Error start();
  uint16_t port() const { return port_; }
  // Stops accepting; live sockets end when the io_context stops.
  void stopAccepting();
  Hub& hub() { return *hub_; }
  const RelayConfig& config() const { return config_; }

  struct Impl;

 private:
  boost::asio::io_context& ioc_;
  RelayConfig config_;
  std::shared_ptr<RelayStore> store_;
  Clock clock_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuards_;
  std::vector<std::thread> workerThreads_;
  void stopWorkers();
};

}  // namespace quillo::relay
