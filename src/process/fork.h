#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quillo {

// Serialises every use of FORK_PPID in this process.
extern std::mutex gForkMutex;

// Handle of a started child process.
struct ForkInfo {
  std::vector<std::string> Args;                   // role keyword and its arguments
  std::shared_ptr<platform::ChildProcess> Child;   // none when the start failed
  int ParentPid = -1;                              // what our own parent announced in FORK_PPID
  std::string WorkingDir;

  // Forced termination of the child, if there is one; errors are ignored.
  void KillChild() const;
};

// Starts this executable again with args (a role and its arguments). Never waits
// for the child; a failed start leaves Child empty.
ForkInfo Fork(const std::vector<std::string>& args);

}  // namespace quillo
