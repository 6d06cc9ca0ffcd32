/*
 * Starts child processes through posix_spawn with each standard stream wired to a pipe, so a test
 * can feed stdin, collect stdout and stderr, and then reap the exit status. spawn returns a Child
 * that owns the parent's ends of the pipes and closes them when destroyed. readUntil and readAll
 * fill a buffer the caller holds from one of those ends. The Child never waits for its process, so
 * waitExit has to be called separately.
 */
#pragma once

// Starting real processes from tests, with pipes on their standard streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's stdin
  int out = -1;  // read end of its stdout
  int err = -1;  // read end of its stderr
  std::string outBuf, errBuf;

  void closeIn() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  ~Child() {
    closeIn();
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
};

// env: variables to set ("" value = unset). program is argv[0] unless given.
inline std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                    const std::string& cwd = "", const std::string& program = "") {
  int inPipe[2], outPipe[2], errPipe[2];
  // All six descriptors are close-on-exec, so the child keeps none of the raw pipe ends. The dup2
  // actions below give it fresh copies on 0, 1 and 2, and those copies are not close-on-exec.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return nullptr;
  std::map<std::string, std::string> vars;
  // The parent's environment goes into a sorted map first, skipping entries that have no '='. This
  // lets env override or drop keys. The child receives the merged variables in key order.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) vars.erase(k); else vars[k] = v;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> cenv, cargv;
  for (auto& s : envStrings) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto child = std::make_unique<Child>();
  std::string prog = program.empty() ? argv[0] : program;
  int rc = posix_spawn(&child->pid, prog.c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The child-side ends were closed just above, so reads on out and err reach end of stream once
  // the child exits. The ends are stored before rc is checked, so on failure the discarded Child
  // closes them.
  child->in = inPipe[1];
  child->out = outPipe[0];
  child->err = errPipe[0];
  if (rc != 0) return nullptr;
  return child;
}

// Reads from fd into buf until buf holds needle or the stream ends; true if found.
inline bool readUntil(int fd, std::string& buf, const std::string& needle, int timeoutMs = 20000) {
  // The deadline is fixed once, so timeoutMs bounds the whole call rather than each read. The
  // whole buffer is searched on every pass, so a needle split across two reads is still found.
  // Bytes already read stay in buf even when false is returned.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (buf.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

inline std::string readAll(int fd) {
  std::string buf;
  // The needle is one NUL byte, so in practice this collects until end of stream, a read error or
  // the 20-second default timeout. The result of readUntil is ignored.
  readUntil(fd, buf, std::string(1, '\0'));
  return buf;
}

// Exit code, or 128 + signal number.
inline int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Example: a child killed by SIGKILL (9) gives 137. The value -1 comes only from a waitpid
  // failure other than an interrupted call.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
