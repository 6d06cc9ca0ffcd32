#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

// The HTTPS and secure WebSocket front of the relay. Runs on whatever threads run the io_context.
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
};

}  // namespace quillo::relay
