#pragma once

// What the local server takes from its surroundings, in one place so that
// tests can shorten waits, move the clock and watch child processes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "process/fork.h"
#include "server/fs.h"
#include "server/server.h"

namespace quillo {

struct ServerEnv {
  std::chrono::milliseconds phoneAnswerWait{5000};  // daily usage and round trip
  std::chrono::milliseconds exitPageWait{3000};     // WaitCloseSession
  std::chrono::milliseconds shutdownDeadline{1000};
  std::function<int64_t()> now;                                          // ms since the epoch
  std::function<ForkInfo(const std::vector<std::string>&)> fork;        // starts a child role
  std::function<void(const std::string&)> openBrowser;                  // the user's default browser
  std::shared_ptr<FileSystem> staticFiles;  // replaces the embedded pages when set
};
ServerEnv& serverEnv();

int64_t serverNow();

// Runs TerminateApp on a thread of its own: the shutdown waits for requests
// and pages that the server's thread must still be free to serve.
void terminateAppAsync(const std::string& exitUrl, bool openInBrowser);

// Routes of other parts of the program register their handler before the
// server starts; the table keeps its fixed order.
void registerApiRoute(const std::string& path, Handler handler);

// The page prefix of the local server ("http://127.0.0.1:" + port, or what the host test set).
std::string localPagePrefix();
std::string terminationPageUrl();

}  // namespace quillo
