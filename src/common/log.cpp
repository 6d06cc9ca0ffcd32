/*
 * Writes timestamped lines to one process-wide descriptor guarded by a mutex. The descriptor is
 * standard error until initLog or initLog_ installs an opened file, and -1 after a failed open,
 * when lines are dropped. Each line is built outside the lock and written while holding it.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/env.h"

namespace quillo {
namespace {

struct Logger {
  std::mutex mu;
  int fd = STDERR_FILENO;  // -1: discard
};

Logger& logger() {
  static Logger l;
  return l;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // The trailing space in the format separates the stamp from the message; the 20 characters plus
  // the terminator fit the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  // Loops because write may accept only part of the buffer. An interrupted call is retried; any
  // other error drops the rest of the line.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// Inserts "_" and args[1] before the first dot, or appends them when there is no dot or the name
// starts with one. With role "srv", "ql.log" gives "ql_srv.log" and ".log" gives ".log_srv".
// Without a role entry the value comes back unchanged.
std::string logFileForRole(const std::string& value, const std::vector<std::string>& args) {
  if (args.size() < 2) return value;
  const std::string& keyword = args[1];
  size_t dot = value.find('.');
  if (dot == std::string::npos || dot == 0) return value + "_" + keyword;
  return value.substr(0, dot) + "_" + keyword + value.substr(dot);
}

void initLog(const std::vector<std::string>& args) {
  std::string value = GetEnvString("QL_LOG_FILE", "");
  if (value.empty()) return;
  initLog_(logFileForRole(value, args));
}

void initLog_(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  if (fd < 0) {
    int err = errno;
    // The failure is reported before the descriptor is replaced, so the report still reaches the
    // previous output.
    logLine("error opening file: open " + path + ": " + std::strerror(err));
    std::lock_guard lock(logger().mu);
    // Standard input, output and error are never closed; only a descriptor opened here is.
    if (logger().fd > STDERR_FILENO) ::close(logger().fd);
    logger().fd = -1;
    return;
  }
  std::lock_guard lock(logger().mu);
  if (logger().fd > STDERR_FILENO) ::close(logger().fd);
  logger().fd = fd;
}

void logLine(const std::string& message) {
  std::string line = stamp() + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logger().mu);
  // One write per line so that lines of different threads and processes never interleave.
  if (logger().fd >= 0) writeAll(logger().fd, line);
}

void resetLogForTest() {
  std::lock_guard lock(logger().mu);
  if (logger().fd > STDERR_FILENO) ::close(logger().fd);
  logger().fd = STDERR_FILENO;
}

}  // namespace quillo
