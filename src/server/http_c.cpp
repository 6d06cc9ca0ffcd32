/*
 * Implements the request and reply helpers shared by the local server's routes. They cover URL
 * query and form decoding into ordered FormValues, query escaping and form encoding, splitting a
 * request target into path and query, and bool text parsing. They also set the JSON headers and
 * send WebSocket text. parseQuery builds on queryUnescape, and GetParam and ParseForm build on
 * parseQuery and targetRawQuery. The origin sent for cross-origin access is read from the shared
 * info record on each call.
 */
#include "server/http_c.h"

#include <algorithm>

#include "state/info.h"

namespace quillo {

// Linear scan for the first pair with the key, so with "a=1&a=2" get("a") returns "1"; a key
// present with an empty value returns an empty string rather than nullopt.
std::optional<std::string> FormValues::get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

namespace {

// -1 marks a character that is not a hex digit; both cases of a-f are accepted.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A '%' needs two more characters, so "%4" at the end of the input fails. Example: "%41+b"
      // decodes to "A b".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A decoded byte can have any value, including NUL, so the result is raw bytes and not
      // checked text.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits on '&' only. Empty parts are skipped, a part containing ';' is dropped with an error, and
// a part without '=' becomes a key with an empty value. Only the first problem is kept in err, and
// later good pairs are still added.
Result<FormValues> parseQuery(std::string_view raw) {
  Result<FormValues> r;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      if (!r.err) r.err = Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    auto key = queryUnescape(k);
    if (!key) {
      if (!r.err) r.err = Error("invalid URL escape in \"" + std::string(k) + "\"");
      continue;
    }
    auto value = queryUnescape(v);
    if (!value) {
      if (!r.err) r.err = Error("invalid URL escape in \"" + std::string(v) + "\"");
      continue;
    }
    r.value.add(std::move(*key), std::move(*value));
  }
  return r;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Each byte can grow to three characters ("%XX").
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> pairs) {
  // The stable sort by key keeps repeated keys in their given order: {b=2, a=1, b=1} becomes
  // "a=1&b=2&b=1".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

std::string_view targetPath(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string_view targetRawQuery(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::string GetParam(const HttpRequest& req, std::string_view key, std::string_view def) {
  // Like a plain query lookup: pairs that cannot be decoded are skipped.
  auto values = parseQuery(targetRawQuery(req.target()));
  if (auto v = values.value.get(key)) return *v;
  return std::string(def);
}

Result<FormValues> ParseForm(const HttpRequest& req) {
  Result<FormValues> form;
  auto m = req.method();
  // The body is read only for these methods and only for the urlencoded type. The type is compared
  // in any case, after dropping parameters such as "; charset=utf-8" and trailing blanks.
  if (m == http::verb::post || m == http::verb::put || m == http::verb::patch) {
    std::string_view ct = req[http::field::content_type];
    ct = ct.substr(0, ct.find(';'));
    while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
    std::string lowered(ct);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered == "application/x-www-form-urlencoded") {
      form = parseQuery(req.body());
    }
  }
  auto query = parseQuery(targetRawQuery(req.target()));
  // The body's first error takes precedence; the query's error is kept only when the body had
  // none.
  if (!form.err) form.err = query.err;
  for (auto& p : query.value.pairs) form.value.pairs.push_back(std::move(p));
  return form;
}

std::optional<bool> ParseBoolText(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

std::string localOrigin() {
  // Reads the port on every call, so it reflects the port assigned after listening on port 0.
  return "http://127.0.0.1:" + std::to_string(info.Read([](const InfoFields& f) { return f.currentListenPort; }));
}

void setJsonHeaders(HttpResponse& w) {
  w.set(http::field::content_type, "application/json");
  w.set(http::field::cache_control, "no-cache");
  w.set(http::field::access_control_allow_origin, localOrigin());
}

void sendWsText(const std::shared_ptr<WsConn>& conn, std::string text) {
  if (!conn) return;
  // The send is asynchronous, and the handler only logs a failure on completion, so the caller
  // never learns of it.
  conn->sendText(std::move(text), [](boost::system::error_code ec) {
    if (ec) Log("wsResponseJson", ec.message());
  });
}

}  // namespace quillo
