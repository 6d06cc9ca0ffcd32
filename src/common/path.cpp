/*
 * Lexical path handling with '/' as separator. CleanPath drops empty and "." elements and folds
 * ".." against earlier ones. The directory and join helpers pass their results through CleanPath,
 * while the base and extension helpers read the last element directly. The process's command line
 * is kept in one function-local vector that DecompositeSelfFilename reads.
 */
#include "common/path.h"

#include "platform/process.h"

namespace quillo {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // A ".." removes the previous element unless that is itself "..". In a rooted path surplus
    // ".." elements are dropped ("/../a" gives "/a"); in a relative path they are kept ("../../a"
    // stays).
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  // The trailing slash is kept so "/x" yields "/" rather than an empty string; a path without a
  // slash yields "", which CleanPath turns into ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string BaseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string ExtOf(std::string_view path) {
  // Scans back from the end and stops at the first slash, so a dot in a directory name is never
  // taken: "a.b/c" gives "", and "a/c.tar.gz" gives ".gz".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

FileNameParts DecompositeFilename(std::string_view path) {
  FileNameParts parts;
  parts.dir = DirOf(path);
  parts.ext = ExtOf(path);
  std::string base = BaseOf(path);
  // The extension is cut only when the base really ends with it, and the size test keeps the cut
  // from running past the start of the base.
  if (!parts.ext.empty() && base.size() >= parts.ext.size() &&
      base.compare(base.size() - parts.ext.size(), parts.ext.size(), parts.ext) == 0) {
    base.resize(base.size() - parts.ext.size());
  }
  parts.name = base;
  return parts;
}

Result<FileNameParts> DecompositeSelfFilename() {
  auto exe = platform::executablePath();
  if (exe.err) return {{}, exe.err};
  const auto& args = programArgs();
  // Name and extension come from command-line entry 0 when one is recorded, but the directory
  // always comes from the executable's resolved path.
  FileNameParts parts = DecompositeFilename(args.empty() ? exe.value : args[0]);
  parts.dir = DirOf(exe.value);
  return {parts, {}};
}

namespace {
std::vector<std::string>& argsStore() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void setProgramArgs(int argc, char** argv) {
  auto& args = argsStore();
  // Each call replaces the stored vector, and programArgs hands out a reference to that same
  // vector.
  args.assign(argv, argv + argc);
}

const std::vector<std::string>& programArgs() { return argsStore(); }

}  // namespace quillo
