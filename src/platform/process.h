#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace quillo::platform {

// A started child process. The handle stays valid after the child has ended,
// so terminating it later never reaches an unrelated process.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Forced termination; the child gets no chance to clean up. Errors are ignored.
  virtual void kill() = 0;
  // Blocks until the child has ended; returns its exit code (128 + signal when killed).
  virtual int wait() = 0;
};

// Starts program (found through PATH when it holds no '/') with argv (entry 0
// included) in workdir (empty: inherit), with this process's environment and
// standard handles.
Result<std::shared_ptr<ChildProcess>> spawnProcess(const std::string& program,
                                                   const std::vector<std::string>& argv,
                                                   const std::string& workdir);

int currentPid();
int parentPid();
// Forced termination of a process by id; false when there is no such process.
bool killProcess(int pid);
Result<std::string> executablePath();
Result<std::string> currentDir();
// Directory for this user's temporary files that no other user can write:
// $XDG_RUNTIME_DIR when it is a private directory of ours, else <tmp>/quillo-<uid> (0700).
Result<std::string> userTempDir();

}  // namespace quillo::platform
