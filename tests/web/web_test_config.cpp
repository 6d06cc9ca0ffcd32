// Writes the configuration file the browser tests start the main process with:
// the program's own start-up and save path, with the listen port and the
// switches that would start windows or downloads turned off.
//   web_test_config <listen port>
// Reads QL_CONFIG_PATH and QL_DEVICE_ID like the main process does.

#include <cstdlib>
#include <iostream>

#include "state/config.h"
#include "state/info.h"

int main(int argc, char** argv) {
  using namespace quillo;
  if (argc != 2) {
    std::cerr << "usage: web_test_config <listen port>\n";
    return 2;
  }
  if (auto err = initInfo(info)) {
    std::cerr << "web_test_config: " << err.message() << "\n";
    return 1;
  }
  info.Write([&](InfoFields& f) {
    f.ListenPort = std::atoi(argv[1]);
    f.IsLaunchQRConnetWhenStart = false;
    f.IsAutoUpdate = false;
    f.IsSoundEffect = true;
  });
  if (auto err = SaveConfig(info)) {
    std::cerr << "web_test_config: " << err.message() << "\n";
    return 1;
  }
  return 0;
}
