// A main process reduced to its local server: start-up values from the
// command line (port, config directory), then the server, then a wait for
// SIGTERM, like the program's main process without the relay.
//   server_main_helper <port> <config dir>

#include <signal.h>

#include <cstdlib>

#include "app/lifecycle.h"
#include "common/log.h"
#include "common/path.h"
#include "server/install.h"
#include "state/info.h"

int main(int argc, char** argv) {
  using namespace quillo;
  if (argc < 3) return 2;
  setProgramArgs(argc, argv);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  info.Write([&](InfoFields& f) {
    f.currentListenPort = std::atoi(argv[1]);
    f.ListenPort = f.currentListenPort;
    f.configPath = argv[2];
    f.machineId = "server-test-device";
    f.tokenInternal = genToken_(f.machineId);
  });
  installServer();
  mainHooks().HttpHandlers();
  Log("main: running");
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  std::_Exit(0);
}
