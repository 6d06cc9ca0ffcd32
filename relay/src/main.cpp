// quillo-relay: pairs a PC with a phone browser and forwards their frames.
#include <sys/resource.h>

#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/log.h"
#include "relay_config.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace quillo::relay;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parseRelayArgs(args);
  if (!parsed.ok()) {
    if (parsed.err.message() == "help") {
      std::cout << usageText();
      return 0;
    }
    std::cerr << "quillo-relay: " << parsed.err.message() << "\n" << usageText();
    return 2;
  }
  RelayConfig config = parsed.value;

  // Every paired phone holds two sockets; take all the descriptors the system allows.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  // Accepting and the timers; the connections have the server's own threads.
  boost::asio::io_context ioc(1);
  RelayServer server(ioc, config);
  if (auto err = server.start()) {
    std::cerr << "quillo-relay: " << err.message() << "\n";
    return 1;
  }
  std::cout << "quillo-relay listening on " << config.listenAddress << ":" << server.port()
            << (config.behindProxy ? " (plain HTTP behind a proxy)" : " (HTTPS)") << std::endl;
  quillo::Log("quillo-relay listening on port", server.port());

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    server.stopAccepting();
    ioc.stop();
  });

  ioc.run();
  return 0;
}
