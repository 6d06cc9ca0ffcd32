#pragma once

#include <string>

namespace quillo {

// Sends one text message to the current output socket ("/api/wsPhone"), if a
// client is connected; false when none is. Safe from any thread; never waits
// for the write.
bool sendToOutputSocket(std::string text);

}  // namespace quillo
