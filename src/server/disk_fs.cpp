// A directory on disk served in place of the embedded pages (development builds).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/path.h"
#include "server/fs.h"

namespace quillo {
namespace {

// Directories report a size of 0, as in the embedded set, and perm keeps only the nine permission
// bits.
FileInfo infoFromStat(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.name = name;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.size = fi.isDir ? 0 : static_cast<int64_t>(st.st_size);
  fi.modTimeSec = st.st_mtim.tv_sec;
  fi.modTimeNsec = st.st_mtim.tv_nsec;
  fi.perm = st.st_mode & 0777;
  return fi;
}

// ENOTDIR is folded into not-exist, so a path that runs through a regular file reads as missing.
Error pathError(const std::string& op, const std::string& path, int err) {
  if (err == ENOENT || err == ENOTDIR) return notExistError(op, path);
  return Error(op + " " + path + ": " + std::generic_category().message(err), std::error_code(err, std::generic_category()));
}

class DiskFile : public File {
 public:
  DiskFile(int fd, FileInfo info, std::string path) : fd_(fd), info_(std::move(info)), path_(std::move(path)) {}
  ~DiskFile() override { Close(); }

  // Reads interrupted by a signal are retried; a read of 0 bytes means EOF.
  ReadResult Read(char* buf, size_t len) override {
    if (info_.isDir) return {0, Error("read " + path_ + ": is a directory")};
    if (len == 0) return {};
    for (;;) {
      ssize_t n = ::read(fd_, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, pathError("read", path_, errno)};
      if (n == 0) return {0, ErrEOF()};
      return {static_cast<size_t>(n), {}};
    }
  }
  // Whence 0 and 1 map to SEEK_SET and SEEK_CUR; any other value is treated as SEEK_END.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t r = ::lseek(fd_, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (r < 0) return {0, pathError("seek", path_, errno)};
    return {r, {}};
  }
  // Safe to call twice, since fd_ is set to -1; errors from close are ignored.
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }
  Result<FileInfo> Stat() override { return {info_, {}}; }
  // The directory is read once, on the first call. Links are described rather than followed,
  // entries that cannot be stat'd are skipped, and names are sorted in byte order, as in the
  // embedded set. Paging then works as in Dir::Readdir.
  Result<std::vector<FileInfo>> Readdir(int count) override {
    if (!info_.isDir) return {{}, Error("readdirent " + path_ + ": not a directory")};
    if (!listed_) {
      listed_ = true;
      DIR* d = ::opendir(path_.c_str());
      if (!d) return {{}, pathError("readdirent", path_, errno)};
      while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        children_.push_back(infoFromStat(name, st));
      }
      ::closedir(d);
      std::sort(children_.begin(), children_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    if (pos_ >= children_.size() && count > 0) return {{}, ErrEOF()};
    size_t end = count > 0 ? std::min(children_.size(), pos_ + static_cast<size_t>(count)) : children_.size();
    std::vector<FileInfo> out(children_.begin() + static_cast<std::ptrdiff_t>(pos_),
                              children_.begin() + static_cast<std::ptrdiff_t>(end));
    pos_ = end;
    return {std::move(out), {}};
  }

 private:
  int fd_;
  FileInfo info_;
  std::string path_;
  bool listed_ = false;
  std::vector<FileInfo> children_;
  size_t pos_ = 0;
};

class DiskFileSystem : public FileSystem {
 public:
  // The root is resolved once here; if that fails, realRoot_ stays empty and every Open reports
  // the file as missing.
  explicit DiskFileSystem(std::string root) : root_(std::move(root)) {
    char buf[PATH_MAX];
    if (::realpath(root_.c_str(), buf)) realRoot_ = buf;
  }

  Result<std::unique_ptr<File>> Open(std::string_view name) override {
    std::string clean = CleanPath("/" + std::string(name));
    if (realRoot_.empty()) return {nullptr, notExistError("open", clean)};
    // The cleaned path "/" maps to the root itself.
    std::string joined = realRoot_ + (clean == "/" ? "" : clean);
    // Symbolic links are followed only while they stay inside the directory.
    char buf[PATH_MAX];
    if (!::realpath(joined.c_str(), buf)) return {nullptr, pathError("open", clean, errno)};
    std::string real = buf;
    // The prefix is checked with a trailing slash, so with a root of /srv/web, /srv/web2/a is
    // refused while /srv/web/a passes.
    if (real != realRoot_ && real.compare(0, realRoot_.size() + 1, realRoot_ + "/") != 0) {
      return {nullptr, Error("open " + clean + ": permission denied",
                             std::make_error_code(std::errc::permission_denied))};
    }
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {nullptr, pathError("open", clean, errno)};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return {nullptr, pathError("stat", clean, err)};
    }
    // The name comes from the requested path, while the open descriptor and the recorded path are
    // the resolved ones.
    return {std::make_unique<DiskFile>(fd, infoFromStat(BaseOf(clean), st), real), {}};
  }

 private:
  std::string root_;
  std::string realRoot_;
};

}  // namespace

std::shared_ptr<FileSystem> diskFileSystem(const std::string& root) {
  return std::make_shared<DiskFileSystem>(root);
}

}  // namespace quillo
