#pragma once

#include <string>

namespace quillo {

// Starts the local server on 127.0.0.1:currentListenPort; returns at once.
void HttpHandlers();
// The shutdown of the local interface during termination.
void CloseHttpHandlers(const std::string& exitUrl, bool openInBrowser);
// Waits for the exit page's report, or the time-out ("termination timeout").
void WaitCloseSession();

// Drops the connections kept in module state (at process exit, before the
// runtime they belong to goes away).
void dropTrayConnection();
void dropWebviewConnection();

// Puts the server's functions into the main process's start-up and shutdown.
void installServer();

}  // namespace quillo
