#pragma once

// Layout of the tables that the embedding tool generates at build time.

#include <cstddef>
#include <cstdint>

namespace quillo {

struct RawAssetEntry {
  const char* path;      // absolute and clean: "/", "/css/sidebar.css"
  const char* name;      // base name; "/" for the root
  bool isDir;
  int64_t modTimeSec;
  int64_t modTimeNsec;
  const char* gzip;      // file: the gzip stream of its bytes
  size_t gzipLen;
  uint64_t size;         // file: uncompressed size
  const char* const* children;  // directory: child names in byte order
  size_t childCount;
};

struct RawAssetSet {
  const RawAssetEntry* entries;
  size_t count;
};

// The dashboard pages, embedded from web/.
extern const RawAssetSet kWebAssets;

}  // namespace quillo
