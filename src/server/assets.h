#pragma once

// The embedded file set: every file kept gzip-compressed in memory and
// decompressed on the fly as it is read.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <zlib.h>

#include "server/embedded_data.h"
#include "server/fs.h"

namespace quillo {

struct CompressedFileInfo {
  std::string name;
  int64_t modTimeSec = 0;
  int64_t modTimeNsec = 0;
  std::string_view compressedContent;
  int64_t uncompressedSize = 0;
  FileInfo stat() const;
};

struct DirInfo {
  std::string name;
  int64_t modTimeSec = 0;
  int64_t modTimeNsec = 0;
  std::vector<FileInfo> entries;  // children in byte order of their names
  FileInfo stat() const;
};

using AssetEntry = std::variant<CompressedFileInfo, DirInfo>;

// An open file of the set.
class CompressedFile : public File {
 public:
  explicit CompressedFile(const CompressedFileInfo& entry);
  ~CompressedFile() override;
  // The stored stream must open; a failure here means the set itself is broken.
  Error init();

  ReadResult Read(char* buf, size_t len) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override;
  Result<FileInfo> Stat() override { return {entry_.stat(), {}}; }
  Result<std::vector<FileInfo>> Readdir(int count) override;
  std::optional<std::string_view> GzipBytes() const override { return entry_.compressedContent; }

  int64_t grPos() const { return grPos_; }
  int64_t seekPos() const { return seekPos_; }

 private:
  Error restart();
  ReadResult inflateInto(char* buf, size_t len);

  const CompressedFileInfo& entry_;
  z_stream zs_{};
  bool open_ = false;
  bool ended_ = false;
  int64_t grPos_ = 0;
  int64_t seekPos_ = 0;
};

// An open directory of the set.
class Dir : public File {
 public:
  explicit Dir(const DirInfo& entry) : entry_(entry) {}
  ReadResult Read(char*, size_t) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return {}; }
  Result<FileInfo> Stat() override { return {entry_.stat(), {}}; }
  Result<std::vector<FileInfo>> Readdir(int count) override;

 private:
  const DirInfo& entry_;
  size_t pos_ = 0;
};

class EmbeddedFileSystem : public FileSystem {
 public:
  explicit EmbeddedFileSystem(const RawAssetSet& raw);
  // name is made absolute and cleaned first.
  Result<std::unique_ptr<File>> Open(std::string_view name) override;
  const std::map<std::string, AssetEntry>& entries() const { return entries_; }

 private:
  std::map<std::string, AssetEntry> entries_;
};

// The dashboard pages, built once on first use and never changed.
std::shared_ptr<EmbeddedFileSystem> assets();

}  // namespace quillo
