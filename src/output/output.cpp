/*
 * Fills outputDeps with the system clipboard, key injector and tone player, and registers closing
 * the sound device as a shutdown hook.
 */
#include "app/lifecycle.h"
#include "output/beep.h"
#include "output/output.h"

namespace quillo {

void installOutput() {
  OutputDeps& d = outputDeps();
  d.clipboard = platform::makeSystemClipboard();
  d.keys = platform::makeSystemKeyInjector();
  d.tone = platform::makeSystemTonePlayer();
  mainHooks().closeSoundDevice = [] { closeSoundDevice(); };
}

}  // namespace quillo
