/*
 * Serves the embedded web files from gzip streams kept in memory, decompressing them with zlib
 * while they are read. EmbeddedFileSystem builds a map from paths to entries once from the
 * generated table and fills in each directory's child list; Open returns a CompressedFile or a Dir
 * that holds a reference into that map, so the file system must outlive both. CompressedFile
 * tracks two positions: seekPos_, set by Seek, and grPos_, reached by the decompressor. Read
 * brings the two together, restarting the stream after a backward seek and decompressing and
 * dropping bytes after a forward one.
 */
#include "server/assets.h"

#include <algorithm>

#include "common/log.h"
#include "common/path.h"

namespace quillo {

// The reported size is the uncompressed size, and the mode is always read-only.
FileInfo CompressedFileInfo::stat() const {
  return FileInfo{name, uncompressedSize, false, modTimeSec, modTimeNsec, 0444};
}

FileInfo DirInfo::stat() const { return FileInfo{name, 0, true, modTimeSec, modTimeNsec, 0755}; }

CompressedFile::CompressedFile(const CompressedFileInfo& entry) : entry_(entry) {}

CompressedFile::~CompressedFile() { Close(); }

Error CompressedFile::init() { return restart(); }

// An open stream is ended before the reset so its zlib state is released. The input is pointed
// back at the whole compressed content each time; the const_cast exists only because zlib's input
// pointer is not const.
Error CompressedFile::restart() {
  if (open_) inflateEnd(&zs_);
  open_ = false;
  ended_ = false;
  zs_ = z_stream{};
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry_.compressedContent.data()));
  zs_.avail_in = static_cast<uInt>(entry_.compressedContent.size());
  // 16 + window bits: a gzip stream with its header and trailer.
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start the decompressor");
  open_ = true;
  return {};
}

// Keeps inflating until the buffer is full or the stream ends, so the last call can return bytes
// together with EOF. After the end has been reached, every further call returns 0 with EOF.
ReadResult CompressedFile::inflateInto(char* buf, size_t len) {
  if (len == 0) return {};
  if (!open_) return {0, Error("gzip: decompressor closed")};
  if (ended_) return {0, ErrEOF()};
  zs_.next_out = reinterpret_cast<Bytef*>(buf);
  zs_.avail_out = static_cast<uInt>(len);
  while (zs_.avail_out > 0) {
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    // Needing more input when none is left means the stream is cut short; the bytes produced so
    // far are still counted.
    if (rc == Z_BUF_ERROR && zs_.avail_in == 0) {
      size_t n = len - zs_.avail_out;
      return {n, Error("unexpected EOF")};
    }
    if (rc != Z_OK) {
      size_t n = len - zs_.avail_out;
      return {n, Error(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data"))};
    }
  }
  size_t n = len - zs_.avail_out;
  return {n, ended_ ? ErrEOF() : Error()};
}

// For example, with grPos_ at 100 and a seek to 40, the stream restarts, 40 bytes are inflated and
// dropped, and then the read fills buf. A forward seek from 100 to 5000 drops 4900 bytes in chunks
// of 16 KiB.
ReadResult CompressedFile::Read(char* buf, size_t len) {
  // Backwards: decompression starts again from the beginning.
  if (seekPos_ < grPos_) {
    if (Error err = restart()) return {0, err};
    grPos_ = 0;
  }
  // Forwards: decompress and drop the bytes in between.
  if (grPos_ < seekPos_) {
    char scratch[16384];
    int64_t left = seekPos_ - grPos_;
    while (left > 0) {
      auto r = inflateInto(scratch, static_cast<size_t>(std::min<int64_t>(left, sizeof scratch)));
      left -= static_cast<int64_t>(r.n);
      grPos_ += static_cast<int64_t>(r.n);
      // Reaching the end of the stream before the target turns into "unexpected EOF". So a seek
      // past the end, such as 5000 on a 3000-byte file, fails on the next Read.
      if (left > 0 && r.err) return {0, isEOF(r.err) ? Error("unexpected EOF") : r.err};
    }
    grPos_ = seekPos_;
  }
  auto r = inflateInto(buf, len);
  grPos_ += static_cast<int64_t>(r.n);
  // After the read, both positions match, so the next Read goes straight on without skipping.
  seekPos_ = grPos_;
  return r;
}

// Only the target position is recorded; no decompression happens until Read. Whence 2 counts from
// uncompressedSize.
Result<int64_t> CompressedFile::Seek(int64_t offset, int whence) {
  switch (whence) {
    case 0:
      seekPos_ = offset;
      break;
    case 1:
      seekPos_ += offset;
      break;
    case 2:
      seekPos_ = entry_.uncompressedSize + offset;
      break;
    default:
      Log("invalid whence value: " + std::to_string(whence));
      return {0, Error("invalid whence value: " + std::to_string(whence))};
  }
  return {seekPos_, {}};
}

// Safe to call twice: after the first call open_ is false. The destructor calls it as well.
Error CompressedFile::Close() {
  if (!open_) return {};
  open_ = false;
  if (inflateEnd(&zs_) != Z_OK) return Error("gzip: close failed");
  return {};
}

Result<std::vector<FileInfo>> CompressedFile::Readdir(int) {
  return {{}, Error("cannot Readdir from file " + entry_.name)};
}

ReadResult Dir::Read(char*, size_t) { return {0, Error("cannot Read from directory " + entry_.name)}; }

// Only a rewind to the start is allowed; it restarts Readdir from the first child.
Result<int64_t> Dir::Seek(int64_t offset, int whence) {
  if (offset == 0 && whence == 0) {
    pos_ = 0;
    return {0, {}};
  }
  return {0, Error("unsupported Seek in directory " + entry_.name)};
}

// A positive count returns at most that many children and EOF once they run out; zero or less
// returns everything left, without an error even when nothing is left. With 5 children and count
// 2, the calls give 2, 2, 1, then EOF.
Result<std::vector<FileInfo>> Dir::Readdir(int count) {
  const auto& all = entry_.entries;
  if (pos_ >= all.size() && count > 0) return {{}, ErrEOF()};
  size_t end = all.size();
  if (count > 0) end = std::min(all.size(), pos_ + static_cast<size_t>(count));
  std::vector<FileInfo> out(all.begin() + static_cast<std::ptrdiff_t>(pos_), all.begin() + static_cast<std::ptrdiff_t>(end));
  pos_ = end;
  return {std::move(out), {}};
}

// Two passes: the first creates every entry, so the second can find each child no matter where it
// sits in the table. A repeated path replaces the earlier entry.
EmbeddedFileSystem::EmbeddedFileSystem(const RawAssetSet& raw) {
  for (size_t i = 0; i < raw.count; ++i) {
    const RawAssetEntry& e = raw.entries[i];
    if (e.isDir) {
      entries_[e.path] = DirInfo{e.name, e.modTimeSec, e.modTimeNsec, {}};
    } else {
      entries_[e.path] = CompressedFileInfo{e.name, e.modTimeSec, e.modTimeNsec,
                                            std::string_view(e.gzip, e.gzipLen), static_cast<int64_t>(e.size)};
    }
  }
  // Children as recorded by the generator (already in byte order).
  for (size_t i = 0; i < raw.count; ++i) {
    const RawAssetEntry& e = raw.entries[i];
    if (!e.isDir) continue;
    auto& dir = std::get<DirInfo>(entries_[e.path]);
    for (size_t c = 0; c < e.childCount; ++c) {
      // Children without their own entry in the table are left out of the listing.
      auto it = entries_.find(JoinPath(e.path, e.children[c]));
      if (it == entries_.end()) continue;
      dir.entries.push_back(std::visit([](const auto& x) { return x.stat(); }, it->second));
    }
  }
}

// A name that is not in the map gives a not-exist error; a stream that fails to initialise is
// logged and returned as the error.
Result<std::unique_ptr<File>> EmbeddedFileSystem::Open(std::string_view name) {
  std::string clean = CleanPath("/" + std::string(name));
  auto it = entries_.find(clean);
  if (it == entries_.end()) return {nullptr, notExistError("open", clean)};
  if (auto* f = std::get_if<CompressedFileInfo>(&it->second)) {
    auto file = std::make_unique<CompressedFile>(*f);
    if (Error err = file->init()) {
      Log("unexpected error reading own gzip compressed bytes: " + err.message());
      return {nullptr, err};
    }
    return {std::move(file), {}};
  }
  return {std::make_unique<Dir>(std::get<DirInfo>(it->second)), {}};
}

// A function-local static is built on the first call, once, even with concurrent callers; every
// call shares the same instance.
std::shared_ptr<EmbeddedFileSystem> assets() {
  static auto set = std::make_shared<EmbeddedFileSystem>(kWebAssets);
  return set;
}

}  // namespace quillo
