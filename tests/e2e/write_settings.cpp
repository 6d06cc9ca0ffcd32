// Writes the main process's configuration file before it starts, through the program's own
// start-up and save path, so the file is exactly one the program could have written.
// Usage: e2e_write_settings '{"ListenPort":0,...}'
// The environment chooses the file and its key as for the main process (QL_CONFIG_PATH,
// QL_DEVICE_ID). Prints the file's path.
#include <cstdio>
#include <string>

#include <boost/json/parse.hpp>

#include "state/config.h"
#include "state/info.h"

int main(int argc, char** argv) {
  using namespace quillo;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SETTINGS_JSON\n", argv[0]);
    return 2;
  }
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(argv[1], ec);
  if (ec || !parsed.is_object()) {
    std::fprintf(stderr, "the settings are not a JSON object\n");
    return 2;
  }
  if (Error err = initInfo(info)) {
    std::fprintf(stderr, "start-up values: %s\n", err.message().c_str());
    return 1;
  }
  info.Write([&](InfoFields& f) { applySettingsJson(f, parsed.get_object()); });
  if (Error err = SaveConfig(info)) {
    std::fprintf(stderr, "save: %s\n", err.message().c_str());
    return 1;
  }
  auto dir = info.Read([](const InfoFields& f) { return f.configPath; });
  std::printf("%s\n", getCfgFilename(dir).value.c_str());
  return 0;
}
