#pragma once

namespace quillo {

// Puts the relay connection into the main process: host test, connection loop,
// the dispatch of phone messages to the program's parts.
void installRelay();

}  // namespace quillo
