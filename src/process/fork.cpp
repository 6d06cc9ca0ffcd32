/*
 * Starts this executable again as a child with a role and its arguments. The child learns this
 * process's id through FORK_PPID, which is set only for the moment of the spawn. The value our own
 * parent set is read into ParentPid. A single mutex orders every read and write of that variable.
 */
#include "process/fork.h"

#include <cstdlib>

#include "common/env.h"
#include "common/log.h"
#include "common/path.h"

namespace quillo {

std::mutex gForkMutex;

void ForkInfo::KillChild() const {
  if (Child) Child->kill();
}

ForkInfo Fork(const std::vector<std::string>& args) {
  ForkInfo fi;
  fi.Args = args;
  {
    std::lock_guard lock(gForkMutex);
    // Read under the lock so that a concurrent Fork's setenv or unsetenv cannot change it during
    // the read.
    if (const char* v = std::getenv("FORK_PPID")) {
      if (auto pid = parseInt32(v)) fi.ParentPid = *pid;
    }
  }
  auto cwd = platform::currentDir();
  fi.WorkingDir = cwd.err ? std::string() : cwd.value;

  const auto& self = programArgs();
  // Our own argv[0] is preferred; the executable path is used only when no program arguments are
  // known.
  std::string program = self.empty() ? platform::executablePath().value : self[0];
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());

  // The environment is process-wide and the child inherits it at spawn. So the variable is set
  // just before the spawn and removed right after, while still under the lock.
  std::lock_guard lock(gForkMutex);
  ::setenv("FORK_PPID", std::to_string(platform::currentPid()).c_str(), 1);
  auto child = platform::spawnProcess(program, argv, fi.WorkingDir);
  ::unsetenv("FORK_PPID");
  if (child.err) {
    Log("Fork:", args.empty() ? std::string() : args[0], "->", child.err.message());
  } else {
    fi.Child = child.value;
  }
  return fi;
}

}  // namespace quillo
