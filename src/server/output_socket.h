#pragma once

#include <string>

namespace quillo {

// Sends one message (text, or binary when asked) to the current output socket
// ("/api/wsPhone"), if a client is connected; false when none is. Safe from any
// thread; never waits for the write.
bool sendToOutputSocket(std::string frame, bool binary = false);

}  // namespace quillo
