/*
 * Linux process helpers. They spawn a child with posix_spawnp, kill processes through pidfds, and
 * find the executable path, the working directory and a private per-user temporary directory. Each
 * spawned child gets a detached thread that reaps it and stores its exit code in an ExitState
 * shared with the handle. wait() blocks on that state's condition variable. kill() signals through
 * the pidfd opened right after spawning, which cannot refer to another process even after the
 * child's id is reused.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace quillo::platform {
namespace {

// Raw system calls: each returns -1 on failure, for example when the process no longer exists.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// What the reaper thread and the handle share.
struct ExitState {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  int code = 0;
};

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd), state_(std::make_shared<ExitState>()) {
    // Reap the child as soon as it ends so that no zombie is left. The pidfd
    // keeps naming this child after that, so kill() cannot hit a reused id.
    std::thread([pid, state = state_] {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      int code = 0;
      // A normal exit gives its status, and death by a signal gives 128 plus the signal number, so
      // SIGKILL (9) gives 137. When waitpid fails, the code stays 0.
      if (r == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::lock_guard lock(state->mu);
      state->ended = true;
      state->code = code;
      state->cv.notify_all();
    }).detach();
  }
  ~LinuxChild() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  int pid() const override { return pid_; }
  // Does nothing when no pidfd could be opened. wait() still works in that case.
  void kill() override {
    if (pidfd_ >= 0) pidfdSendSignal(pidfd_, SIGKILL);
  }
  // Can be called any number of times and from several threads. Each call returns the same code
  // once the child has ended.
  int wait() override {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->ended; });
    return state_->code;
  }

 private:
  pid_t pid_;
  int pidfd_;
  std::shared_ptr<ExitState> state_;
};

// lstat does not follow a symbolic link, so a link never passes as a directory. The directory must
// also belong to the real user id and grant no group or other permission bits.
bool privateDirOfOurs(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

// argv is the complete argument vector, argv[0] included, and posix_spawnp looks up program on
// PATH. cargv points into argv's strings, which stay alive for the whole call.
Result<std::shared_ptr<ChildProcess>> spawnProcess(const std::string& program, const std::vector<std::string>& argv,
                                                   const std::string& workdir) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  // The parent may block signals to receive them synchronously; a child starts
  // with a clean mask and default handlers.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and with every signal at its default handler.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return {nullptr, errnoError(rc)};
  // The pidfd may be -1 if the child is already gone. The handle is still returned.
  int pidfd = pidfdOpen(pid);
  return {std::make_shared<LinuxChild>(pid, pidfd), {}};
}

int currentPid() { return static_cast<int>(::getpid()); }
int parentPid() { return static_cast<int>(::getppid()); }

// Zero and negative values name no single process and are refused.
bool killProcess(int pid) {
  if (pid <= 0) return false;
  int fd = pidfdOpen(pid);
  if (fd < 0) return false;
  bool ok = pidfdSendSignal(fd, SIGKILL) == 0;
  ::close(fd);
  return ok;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return {"", errnoError(errno)};
  return {std::string(buf, static_cast<size_t>(n)), {}};
}

Result<std::string> currentDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {"", errnoError(errno)};
  return {buf, {}};
}

// XDG_RUNTIME_DIR is used only if it passes privateDirOfOurs. Otherwise the directory is
// "quillo-<uid>" under $TMPDIR or /tmp, created with mode 0700; for uid 1000 that is
// /tmp/quillo-1000. A directory that already exists must pass the same check.
Result<std::string> userTempDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && privateDirOfOurs(xdg)) {
    return {xdg, {}};
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string dir = base + "/quillo-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {"", errnoError(errno).wrap("mkdir " + dir)};
  if (!privateDirOfOurs(dir)) {
    return {"", Error("temporary directory " + dir + " is not a private directory of this user")};
  }
  return {dir, {}};
}

}  // namespace quillo::platform
