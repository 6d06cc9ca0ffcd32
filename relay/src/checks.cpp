/*
 * Small checks the relay runs on requests: dotted version comparison, hash-then-compare equality,
 * short check codes for phone URLs and shortened links, query parsing with percent decoding,
 * unpadded URL-safe HMAC tags, and recognition of phone-page URLs on the relay's own host. The
 * public functions keep no state; they share private helpers for SHA-256, hex digits and component
 * decoding. isOwnPhoneUrl builds on normalizeHttpsHost and isPhonePagePath.
 */
#include "checks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/crypto.h"

namespace quillo::relay {
namespace {

// An empty, non-numeric or 19-plus-character part becomes 0; at most 18 digits keeps n within
// uint64. "3.3.407" gives {3,3,407}, "3.x" gives {3,0}.
std::vector<uint64_t> versionParts(std::string_view v) {
  std::vector<uint64_t> parts;
  size_t i = 0;
  while (true) {
    size_t dot = v.find('.', i);
    std::string_view part = v.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    uint64_t n = 0;
    bool digits = !part.empty() && part.size() < 19;
    for (char c : part) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits)
      for (char c : part) n = n * 10 + static_cast<uint64_t>(c - '0');
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts;
}

std::string sha256Raw(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and %XY is decoded only when two hex digits follow; "a%2Bb+c" gives "a+b c",
// while a malformed '%' stays literal.
std::string decodeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The shorter list is padded with zeros so "3.3" equals "3.3.0"; "3.3.407" against "3.10" returns
// -1 because 3 < 10.
int compareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

// Both inputs are reduced to 32-byte digests, so inputs of different lengths compare with the same
// fixed-length CRYPTO_memcmp.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  std::string da = sha256Raw(a), db = sha256Raw(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// The fields are joined without separators; the 32-byte digest encodes to 44 base64 characters, of
// which the first 4 are kept and never include '='.
std::string phoneUrlCheck(std::string_view id, std::string_view token, std::string_view ws, std::string_view t) {
  std::string all;
  all.append(id).append(token).append(ws).append(t);
  std::string digest = sha256Raw(all);
  unsigned char out[64];
  EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<char*>(out), 4);
}

std::string shortenCheck(std::string_view key, std::string_view url) {
  std::string all;
  all.append(key).append(url);
  return sha256Hex(all).substr(0, 4);
}

// Everything before '?', or the whole target when there is none.
std::string pathOf(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

// A fragment after '#' is dropped, empty pairs are skipped, a key without '=' gets "", and emplace
// keeps the first of duplicate keys: "/c?id=a&id=b&x" yields id=a, x="".
std::map<std::string, std::string> parseQuery(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  auto hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    std::string_view pair = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string key = decodeComponent(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : decodeComponent(pair.substr(eq + 1));
      out.emplace(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return out;
}

// The 32-byte HMAC-SHA256 becomes 44 base64 characters, then base64url with '-' and '_' and
// without padding, leaving 43.
std::string hmacTag(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  unsigned char b64[128];
  int n = EVP_EncodeBlock(b64, out, static_cast<int>(len));
  std::string s(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  s.erase(std::remove(s.begin(), s.end(), '='), s.end());
  return s;
}

bool isPhonePagePath(std::string_view path) {
  return path == "/en/phone.html" || path == "/zh-Hans/phone.html" || path == "/zh-Hant/phone.html";
}

// Lowercases and drops a trailing ":443", so "Relay:443" and "relay" compare equal.
std::string normalizeHttpsHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h.size() > 4 && h.compare(h.size() - 4, 4, ":443") == 0) h.resize(h.size() - 4);
  return h;
}

bool isOwnPhoneUrl(std::string_view url, std::string_view host) {
  // Rejects control characters, spaces, non-ASCII, '#' and backslashes before parsing.
  if (host.empty() || url.size() > 8192) return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '#' || c == '\\') return false;
  }
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  if (normalizeHttpsHost(rest.substr(0, slash)) != normalizeHttpsHost(host)) return false;
  std::string_view target = rest.substr(slash);
  auto q = target.find('?');
  // The path must be followed by a non-empty query, and the scheme match above is case-sensitive.
  if (q == std::string_view::npos || q + 1 == target.size()) return false;
  return isPhonePagePath(target.substr(0, q));
}

}  // namespace quillo::relay
