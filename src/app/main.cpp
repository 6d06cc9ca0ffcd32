/*
 * Starts the program: blocks termination signals, loads arguments, log and stored state, installs
 * the server, output and relay subsystems, then runs the role chosen from the command line.
 */
#include <vector>

#include "app/lifecycle.h"
#include "common/env.h"
#include "common/log.h"
#include "common/path.h"
#include "server/install.h"
#include "output/output.h"
#include "relay/install.h"
#include "state/info.h"

int main(int argc, char** argv) {
  using namespace quillo;
  // Before any thread starts: they all inherit the mask.
  blockTerminationSignals();
  setProgramArgs(argc, argv);
  const std::vector<std::string>& args = programArgs();

  initLog(args);
  if (initInfo(info)) return 1;
  installServer();
  const int skipSplash = GetEnvInt("QL_SKIP_SPLASH", 0);

  installOutput();
  installRelay();
  return runRole(selectRole(args, skipSplash), args);
}
