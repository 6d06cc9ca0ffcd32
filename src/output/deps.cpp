/*
 * Builds the process-wide OutputDeps once, on the first outputDeps call, with real sleep,
 * configuration saving, temporary directory and clock. Clipboard, keys, tone, forwarding and
 * encryption stay empty.
 */
#include "output/output.h"

#include <thread>

#include "platform/process.h"
#include "state/config.h"
#include "state/info.h"

namespace quillo {

OutputDeps defaultOutputDeps() {
  OutputDeps d;
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  d.saveConfig = [] { return SaveConfig(info); };
  d.tempDir = [] { return platform::userTempDir(); };
  d.now = [] { return std::chrono::system_clock::now(); };
  return d;
}

OutputDeps& outputDeps() {
  static OutputDeps deps = defaultOutputDeps();
  return deps;
}

}  // namespace quillo
