#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace quillo::single {

// "another instance is already running": one shared value that callers compare against.
extern const Error ErrAlreadyRunning;

// A per-user lock file held by the running main process. The lock is an
// advisory lock on the open file, so a file left by a process that has ended
// is taken over by the next one.
class Single {
 public:
  ~Single();
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  static Result<std::unique_ptr<Single>> New(const std::string& name);
  // For tests and other directories: the guard in dir instead of the user's temporary directory.
  static Result<std::unique_ptr<Single>> NewIn(const std::string& name, const std::string& dir);

  std::string Lockfile() const;
  int GetFileDescriptor() const { return fd_; }  // -1 when not held
  Error CheckLock();
  Error Lock() { return CheckLock(); }
  Error Unlock();

 private:
  Single(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
  std::string name_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace quillo::single

namespace quillo {

// Returns when this process may go on. When another instance holds the guard,
// asks it (through the URL in the lock file) to show its dashboard and ends
// this process with exit code 0; any other failure ends it with exit code 1.
// releaseAtOnce: check only (the launcher). Otherwise the guard is held and
// the dashboard URL for listenPort is written into the lock file.
std::unique_ptr<single::Single> SingleInstance(bool releaseAtOnce, int64_t listenPort);

}  // namespace quillo
