#include "process/single.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/http_client.h"
#include "common/log.h"
#include "common/path.h"
#include "platform/process.h"

namespace quillo::single {

const Error ErrAlreadyRunning("another instance is already running");

Single::~Single() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Single>> Single::NewIn(const std::string& name, const std::string& dir) {
  if (name.empty()) return {nullptr, Error("name cannot be empty")};
  return {std::unique_ptr<Single>(new Single(name, dir)), {}};
}

Result<std::unique_ptr<Single>> Single::New(const std::string& name) {
  if (name.empty()) return {nullptr, Error("name cannot be empty")};
  auto dir = platform::userTempDir();
  if (dir.err) return {nullptr, dir.err};
  return NewIn(name, dir.value);
}

std::string Single::Lockfile() const { return JoinPath(path_, name_ + ".lock"); }

Error Single::CheckLock() {
  const std::string file = Lockfile();
  // A releasing holder may remove the file between our open and our lock; the
  // file we lock must be the one at the path, so try again in that case.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errnoError(errno).wrap("open " + file);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return ErrAlreadyRunning;
      return errnoError(err).wrap("lock " + file);
    }
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // A file left by an ended holder still holds its URL: start empty.
      if (::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return errnoError(err).wrap("truncate " + file);
      }
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      return {};
    }
    ::close(fd);
  }
  return Error("lock file " + file + " keeps changing");
}

Error Single::Unlock() {
  if (fd_ < 0) return errnoError(EBADF).wrap("failed to close the lock file");
  // Remove while still holding the lock, so that nobody can lock the old file
  // after we let go and then find it gone.
  Error removeErr;
  if (::unlink(Lockfile().c_str()) != 0) removeErr = errnoError(errno).wrap("failed to remove the lock file");
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return errnoError(errno).wrap("failed to close the lock file");
  return removeErr;
}

}  // namespace quillo::single

namespace quillo {

namespace {

std::string readHolderUrl(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::unique_ptr<single::Single> SingleInstance(bool releaseAtOnce, int64_t listenPort) {
  auto guard = single::Single::New("quillo");
  Error err = guard.err ? guard.err : guard.value->CheckLock();
  if (err == single::ErrAlreadyRunning) {
    std::string url = readHolderUrl(guard.value->Lockfile());
    if (!url.empty()) httpGetDiscard(url, std::chrono::seconds(3));
    std::exit(0);
  }
  if (err) {
    Log("failed to acquire exclusive app lock: " + err.message());
    std::exit(1);
  }
  if (releaseAtOnce) {
    guard.value->Unlock();
    return nullptr;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(listenPort) + "/api/dashboard";
  int fd = guard.value->GetFileDescriptor();
  if (::pwrite(fd, url.data(), url.size(), 0) != static_cast<ssize_t>(url.size()) || ::fsync(fd) != 0) {
    Log("SingleInstance: cannot write the lock file:", errnoError(errno).message());
  }
  return std::move(guard.value);
}

}  // namespace quillo
