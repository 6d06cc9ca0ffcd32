#pragma once

#include <memory>
#include <vector>

#include "common/error.h"

namespace quillo::platform {

enum class Key { Control, V };

struct KeyEvent {
  Key key;
  bool down;
};

// Sends key events to the application that has the keyboard focus, as if
// they had been typed, in order and without pauses between them.
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  virtual Error SendKeys(const std::vector<KeyEvent>& events) = 0;
};

// Injects into the desktop session; connects on first use.
std::shared_ptr<KeyInjector> makeSystemKeyInjector();

}  // namespace quillo::platform
