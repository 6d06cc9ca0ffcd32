#pragma once

// The read-only file-system interface behind the static file handler.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"

namespace quillo {

struct FileInfo {
  std::string name;
  int64_t size = 0;
  bool isDir = false;
  int64_t modTimeSec = 0;  // seconds since the epoch
  int64_t modTimeNsec = 0;
  uint32_t perm = 0;       // permission bits

  const std::string& Name() const { return name; }
  int64_t Size() const { return size; }
  bool IsDir() const { return isDir; }
  // Type bit (directory) with the permissions, as a file mode.
  uint32_t Mode() const { return (isDir ? 040000u : 0100000u) | perm; }
};

// End of data: a normal outcome of Read and Readdir.
inline Error ErrEOF() { return Error("EOF"); }
inline bool isEOF(const Error& e) { return e && !e.cause() && e.message() == "EOF"; }
inline Error notExistError(const std::string& op, const std::string& path) {
  return Error(op + " " + path + ": file does not exist", std::make_error_code(std::errc::no_such_file_or_directory));
}

struct ReadResult {
  size_t n = 0;
  Error err;
};

// An open file or directory; each handle belongs to the request that opened it.
class File {
 public:
  virtual ~File() = default;
  virtual ReadResult Read(char* buf, size_t len) = 0;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Error Close() = 0;
  virtual Result<FileInfo> Stat() = 0;
  // count <= 0: all remaining entries; otherwise at most count (EOF at the end).
  virtual Result<std::vector<FileInfo>> Readdir(int count) = 0;
  // The stored gzip stream of the file, when it keeps one.
  virtual std::optional<std::string_view> GzipBytes() const { return std::nullopt; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) = 0;
};

// A directory on disk; no path leaves it ("..", or symbolic links pointing out).
std::shared_ptr<FileSystem> diskFileSystem(const std::string& root);

}  // namespace quillo
