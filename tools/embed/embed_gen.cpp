// Generates the C++ table of an embedded file set: every file gzip-compressed
// with its modification time and size, every directory with its children in
// byte order of their names.
//
//   quillo_embed --out FILE.cpp --symbol NAME --root DIR [--add SRC=/dest/path]...
//
// Files and directories whose names start with '.' are skipped, as are
// node_modules, package.json and package-lock.json (library files are added
// one by one with --add).
//
// Every src="..." and href="..." of a page (.html) that names a file of the
// site itself must be in the set; otherwise nothing is written and the exit
// code is 1, so a page never ships with a link to a missing file.

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Node {
  bool isDir = false;
  std::string source;  // file on disk (files) or directory on disk (directories, may be empty)
  std::set<std::string> children;
};

bool skipped(const std::string& name) {
  return name.empty() || name[0] == '.' || name == "node_modules" || name == "package.json" ||
         name == "package-lock.json";
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) { return path == "/" ? "/" : path.substr(path.rfind('/') + 1); }

void addPath(std::map<std::string, Node>& nodes, const std::string& path, const Node& node) {
  nodes[path] = node;
  std::string p = path;
  while (p != "/") {
    std::string parent = parentOf(p);
    auto& dir = nodes[parent];
    dir.isDir = true;
    dir.children.insert(baseOf(p));
    p = parent;
  }
}

bool gzipBytes(const std::string& in, std::string& out) {
  z_stream zs{};
  // 16 + window bits: gzip header and trailer; a zero header time keeps builds reproducible.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, in.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

void modTime(const std::string& path, long long& sec, long long& nsec) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    sec = nsec = 0;
    return;
  }
  sec = st.st_mtim.tv_sec;
  nsec = st.st_mtim.tv_nsec;
}

std::string cString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Octal escapes have at most three digits, so a following digit never joins them.
void writeBytes(std::ostream& out, const std::string& bytes) {
  out << "\"";
  size_t col = 0;
  for (unsigned char c : bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out << buf;
    if (++col == 40) {
      out << "\"\n    \"";
      col = 0;
    }
  }
  out << "\"";
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "/a/b/../c/./d" -> "/a/c/d"; false when ".." climbs above the root.
bool cleanPath(const std::string& path, std::string& out) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  out.clear();
  for (const auto& p : parts) out += "/" + p;
  if (out.empty() || path.back() == '/') out += "/";
  return true;
}

// The site-local files a page names in src and href attributes.
std::vector<std::string> pageReferences(const std::string& pagePath, const std::string& html) {
  std::vector<std::string> refs;
  std::string dir = pagePath.substr(0, pagePath.rfind('/') + 1);
  for (const char* attr : {"src=", "href="}) {
    size_t at = 0;
    while ((at = html.find(attr, at)) != std::string::npos) {
      size_t start = at + std::strlen(attr);
      at = start;
      // Only a whole attribute name: "data-src=" is not "src=".
      size_t nameStart = start - std::strlen(attr);
      if (nameStart > 0) {
        char before = html[nameStart - 1];
        if (!(before == ' ' || before == '\t' || before == '\n' || before == '\r')) continue;
      }
      if (start >= html.size() || (html[start] != '"' && html[start] != '\'')) continue;
      size_t end = html.find(html[start], start + 1);
      if (end == std::string::npos) continue;
      std::string value = html.substr(start + 1, end - start - 1);
      value = value.substr(0, value.find_first_of("?#"));
      if (value.empty() || value.find(':') != std::string::npos || startsWith(value, "//")) continue;
      std::string resolved;
      if (!cleanPath(value[0] == '/' ? value : dir + value, resolved)) resolved = value;
      refs.push_back(resolved);
    }
  }
  return refs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string outPath, symbol = "kWebAssets", root;
  std::vector<std::pair<std::string, std::string>> extra;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--out") outPath = val;
    else if (opt == "--symbol") symbol = val;
    else if (opt == "--root") root = val;
    else if (opt == "--add") {
      auto eq = val.find('=');
      if (eq == std::string::npos || val.size() <= eq + 1 || val[eq + 1] != '/') {
        std::cerr << "quillo_embed: --add needs SRC=/dest/path\n";
        return 2;
      }
      extra.emplace_back(val.substr(0, eq), val.substr(eq + 1));
    } else {
      std::cerr << "quillo_embed: unknown option " << opt << "\n";
      return 2;
    }
  }
  if (outPath.empty() || root.empty()) {
    std::cerr << "usage: quillo_embed --out FILE.cpp [--symbol NAME] --root DIR [--add SRC=/dest]...\n";
    return 2;
  }

  std::map<std::string, Node> nodes;
  nodes["/"] = Node{true, root, {}};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (skipped(name)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    std::string rel = "/" + fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      Node n{true, it->path().string(), nodes[rel].children};
      addPath(nodes, rel, n);
    } else if (it->is_regular_file()) {
      addPath(nodes, rel, Node{false, it->path().string(), {}});
    }
  }
  if (ec) {
    std::cerr << "quillo_embed: " << root << ": " << ec.message() << "\n";
    return 1;
  }
  for (const auto& [src, dest] : extra) {
    addPath(nodes, dest, Node{false, src, {}});
  }

  int missing = 0;
  for (const auto& [path, node] : nodes) {
    if (node.isDir || path.size() < 5 || path.compare(path.size() - 5, 5, ".html") != 0) continue;
    std::ifstream in(node.source, std::ios::binary);
    std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& ref : pageReferences(path, html)) {
      std::string target = ref;
      if (!target.empty() && target.back() == '/') target += "index.html";
      auto it = nodes.find(target);
      if (it == nodes.end() || it->second.isDir) {
        std::cerr << "quillo_embed: " << path << " references " << ref << ", which is not in the file set\n";
        ++missing;
      }
    }
  }
  if (missing) return 1;

  std::ostringstream out;
  out << "// Generated by quillo_embed; do not edit.\n#include \"server/embedded_data.h\"\n\nnamespace quillo {\nnamespace {\n";
  int index = 0;
  std::vector<std::string> rows;
  for (const auto& [path, node] : nodes) {
    long long sec = 0, nsec = 0;
    modTime(node.source, sec, nsec);
    std::string id = std::to_string(index++);
    std::ostringstream row;
    if (node.isDir) {
      std::string kids = "nullptr";
      if (!node.children.empty()) {
        out << "const char* const c" << id << "[] = {";
        bool first = true;
        for (const auto& child : node.children) {  // std::set orders by bytes
          out << (first ? "" : ", ") << cString(child);
          first = false;
        }
        out << "};\n";
        kids = "c" + id;
      }
      row << "{" << cString(path) << ", " << cString(baseOf(path)) << ", true, " << sec << "LL, " << nsec
          << "LL, nullptr, 0, 0, " << kids << ", " << node.children.size() << "}";
    } else {
      std::ifstream in(node.source, std::ios::binary);
      if (!in) {
        std::cerr << "quillo_embed: cannot read " << node.source << "\n";
        return 1;
      }
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string gz;
      if (!gzipBytes(data, gz)) {
        std::cerr << "quillo_embed: cannot compress " << node.source << "\n";
        return 1;
      }
      out << "const char d" << id << "[] =\n    ";
      writeBytes(out, gz);
      out << ";\n";
      row << "{" << cString(path) << ", " << cString(baseOf(path)) << ", false, " << sec << "LL, " << nsec << "LL, d"
          << id << ", " << gz.size() << ", " << data.size() << "ULL, nullptr, 0}";
    }
    rows.push_back(row.str());
  }
  out << "const RawAssetEntry entries[] = {\n";
  for (const auto& r : rows) out << "    " << r << ",\n";
  out << "};\n}  // namespace\n\nextern const RawAssetSet " << symbol << ";\nconst RawAssetSet " << symbol << "{entries, " << rows.size() << "};\n\n}  // namespace quillo\n";

  // Write only on change, so an unchanged set does not rebuild its users.
  std::string text = out.str();
  std::ifstream old(outPath, std::ios::binary);
  if (old) {
    std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (prev == text) return 0;
  }
  std::string tmp = outPath + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) {
      std::cerr << "quillo_embed: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, outPath, ec);
  if (ec) {
    std::cerr << "quillo_embed: " << outPath << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
