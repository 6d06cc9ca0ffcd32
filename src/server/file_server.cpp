/*
 * Serves files and directories from a FileSystem in answer to GET and HEAD requests. serveFiles
 * normalizes the path and redirects toward the canonical form: directories end in '/', files do
 * not, and index.html is reached through its directory. It then swaps a directory for its
 * index.html when one opens, and otherwise renders a sorted HTML listing. serveContent handles
 * files: it sets Last-Modified, runs the conditional-header checks in checkPreconditions, then
 * either sends the stored gzip stream unchanged or parses Range and answers with the whole body,
 * one range, or a multipart/byteranges body. Conditional checks compare whole seconds of the
 * modification time only, because the code never sets entity tags.
 */
#include "server/file_server.h"

#include <algorithm>
#include <ctime>

#include "common/crypto.h"
#include "common/log.h"
#include "common/path.h"

namespace quillo {
namespace {

// Three-valued outcome of one conditional header: None when the header is absent or does not
// apply, otherwise whether its condition holds.
enum class Cond { None, True, False };

// Indexed by tm_wday and tm_mon in httpDate; the English names are fixed by the HTTP date format
// and do not depend on the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Strips only blanks and tabs from both ends, as header lists put optional whitespace around
// items; the returned view still points into the caller's buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Accepts only ASCII digits, with no sign. At most 18 digits keeps v below 10^18, so v * 10 +
// digit cannot overflow int64_t. Empty input or a 19-digit number gives nullopt, which parseRange
// treats as an invalid range.
std::optional<int64_t> parseNonNegative(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Replaces the status and body with a plain-text error. Last-Modified and Content-Encoding are
// removed because serveContent may already have set them for the file, and they would describe the
// file rather than this message.
void httpError(HttpResponse& res, http::status status, const std::string& text) {
  res.result(status);
  res.erase(http::field::last_modified);
  res.erase(http::field::content_encoding);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = text + "\n";
}

// Maps the error's cause: a missing file gives 404, a permission error 403, and anything else,
// including an error with no cause, 500.
void errorFor(HttpResponse& res, const Error& err) {
  auto cause = err.cause();
  if (cause == std::errc::no_such_file_or_directory) return httpError(res, http::status::not_found, "404 page not found");
  if (cause == std::errc::permission_denied) return httpError(res, http::status::forbidden, "403 Forbidden");
  httpError(res, http::status::internal_server_error, "500 Internal Server Error");
}

// Keeps the raw query of the request on the redirect, so a redirect to "./" from
// "/a/index.html?x=1" becomes "./?x=1". The location stays relative and is resolved by the client
// against the request URL.
void localRedirect(const HttpRequest& req, HttpResponse& res, std::string location) {
  auto q = targetRawQuery(req.target());
  if (!q.empty()) {
    location += '?';
    location += q;
  }
  res.set(http::field::location, location);
  res.result(http::status::moved_permanently);
}

bool isGetOrHead(const HttpRequest& req) { return req.method() == http::verb::get || req.method() == http::verb::head; }

// Returns True as soon as one comma-separated item is "*". Any other non-empty header gives False,
// since this server sends no entity tags that a specific tag could match.
Cond checkIfMatch(const HttpRequest& req) {
  auto im = trim(req[http::field::if_match]);
  if (im.empty()) return Cond::None;
  // Without entity tags only "*" can match.
  size_t pos = 0;
  while (pos < im.size()) {
    size_t comma = im.find(',', pos);
    auto tok = trim(im.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (tok == "*") return Cond::True;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return Cond::False;
}

// Reverse sense of If-Match: a "*" item makes the condition fail (False). A list of specific tags
// passes, because none can equal a tag this server never sends.
Cond checkIfNoneMatch(const HttpRequest& req) {
  auto inm = trim(req[http::field::if_none_match]);
  if (inm.empty()) return Cond::None;
  size_t pos = 0;
  while (pos < inm.size()) {
    size_t comma = inm.find(',', pos);
    auto tok = trim(inm.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (tok == "*") return Cond::False;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return Cond::True;
}

// Applies only to GET and HEAD. Example: modSec 1000 with a header date of 1000 gives False (not
// modified, so 304), while a header date of 999 gives True. A zero or negative modification time,
// or an unparsable date, makes the header count as absent.
Cond checkIfModifiedSince(const HttpRequest& req, int64_t modSec) {
  if (!isGetOrHead(req)) return Cond::None;
  auto ims = req[http::field::if_modified_since];
  if (ims.empty() || modSec <= 0) return Cond::None;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::None;
  return modSec <= *t ? Cond::False : Cond::True;
}

// Applies to every method. modSec <= date holds when the file has not changed since that date; a
// later modSec fails the precondition and leads to 412.
Cond checkIfUnmodifiedSince(const HttpRequest& req, int64_t modSec) {
  auto ius = req[http::field::if_unmodified_since];
  if (ius.empty() || modSec <= 0) return Cond::None;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::None;
  return modSec <= *t ? Cond::True : Cond::False;
}

// An entity tag in If-Range can never match here, so it gives False and the Range header is
// dropped. A date must equal the modification time to the second; any other file time also drops
// the range, and the whole file is sent.
Cond checkIfRange(const HttpRequest& req, int64_t modSec) {
  if (!isGetOrHead(req)) return Cond::None;
  auto ir = trim(req[http::field::if_range]);
  if (ir.empty()) return Cond::None;
  if (ir.front() == '"' || ir.substr(0, 2) == "W/") return Cond::False;  // no entity tags here
  auto t = parseHttpDate(ir);
  if (!t || modSec <= 0) return Cond::False;
  return modSec == *t ? Cond::True : Cond::False;
}

// Turns the reply into a bodiless 304. Last-Modified stays, because the callers set it before
// calling this.
void writeNotModified(HttpResponse& res) {
  res.erase(http::field::content_type);
  res.erase(http::field::content_length);
  res.erase(http::field::content_encoding);
  res.result(http::status::not_modified);
  res.body().clear();
}

// True when the reply is complete (304 or 412); range is what is left of the Range header.
bool checkPreconditions(const HttpRequest& req, HttpResponse& res, int64_t modSec, std::string& range) {
  // If-Unmodified-Since is read only when If-Match is absent; either one failing ends the reply
  // with a bare 412.
  Cond ch = checkIfMatch(req);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(req, modSec);
  if (ch == Cond::False) {
    res.result(http::status::precondition_failed);
    return true;
  }
  // A "*" in If-None-Match answers 304 for GET and HEAD and 412 for other methods.
  // If-Modified-Since is read only when If-None-Match is absent, so a passing tag list overrides a
  // date.
  switch (checkIfNoneMatch(req)) {
    case Cond::False:
      if (isGetOrHead(req)) {
        writeNotModified(res);
      } else {
        res.result(http::status::precondition_failed);
      }
      return true;
    case Cond::None:
      if (checkIfModifiedSince(req, modSec) == Cond::False) {
        writeNotModified(res);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  // Range is copied out here and cleared when If-Range fails, so the caller sends the whole file;
  // an absent If-Range returns None and keeps the range.
  range = std::string(req[http::field::range]);
  if (!range.empty() && checkIfRange(req, modSec) == Cond::False) range.clear();
  return false;
}

// One range already clamped to the file: start is the first byte and length the byte count.
// contentRange prints the inclusive last byte, so start 500, length 500, size 1000 gives "bytes
// 500-999/1000".
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string contentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

enum class RangeError { None, Invalid, NoOverlap };

// Parses a "bytes=" header into ranges clamped to size; an empty header yields no ranges and None.
// Any malformed item makes the whole header Invalid, while items starting past the end are skipped
// and give NoOverlap only when nothing else is left.
RangeError parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::None;
  constexpr std::string_view b = "bytes=";
  if (s.substr(0, b.size()) != b) return RangeError::Invalid;
  s.remove_prefix(b.size());
  bool noOverlap = false;
  size_t pos = 0;
  for (;;) {
    size_t comma = s.find(',', pos);
    auto ra = trim(s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      auto start = trim(ra.substr(0, dash));
      auto end = trim(ra.substr(dash + 1));
      ByteRange r;
      bool skip = false;
      // Suffix form "-N" means the last N bytes, with N capped at size. With size 1000, "-200"
      // gives start 800 and length 200, and "-5000" gives the whole file.
      if (start.empty()) {
        auto i = parseNonNegative(end);
        if (!i) return RangeError::Invalid;
        int64_t n = std::min(*i, size);
        r.start = size - n;
        r.length = size - r.start;
      } else {
        auto i = parseNonNegative(start);
        if (!i) return RangeError::Invalid;
        // A start at or past the end cannot overlap the file: with size 1000, "1000-" is skipped
        // rather than rejected.
        if (*i >= size) {
          noOverlap = true;
          skip = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseNonNegative(end);
            // An end beyond the file is clamped to the last byte, so "900-5000" on 1000 bytes
            // gives start 900 and length 100. An end before the start makes the header invalid.
            if (!e || r.start > *e) return RangeError::Invalid;
            int64_t last = std::min(*e, size - 1);
            r.length = last - r.start + 1;
          }
        }
      }
      if (!skip) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // 416 is due only when every item was out of range; one usable item keeps the header
  // satisfiable.
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// Decides from Accept-Encoding whether gzip may be sent. An explicit gzip or x-gzip item decides
// alone; otherwise a "*" item decides; with neither, including an absent header, the answer is no.
// When an item repeats, the last one wins. Example: "*;q=0, gzip" gives true, and "gzip;q=0, *"
// gives false.
bool acceptsGzip(const HttpRequest& req) {
  std::string_view ae = req[http::field::accept_encoding];
  bool gzip = false, star = false, gzipSeen = false;
  size_t pos = 0;
  while (pos <= ae.size()) {
    size_t comma = ae.find(',', pos);
    auto item = trim(ae.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    auto semi = item.find(';');
    auto coding = trim(item.substr(0, semi));
    bool allowed = true;
    if (semi != std::string_view::npos) {
      auto params = trim(item.substr(semi + 1));
      // Only a q parameter directly after the semicolon is examined. A value made only of zeros
      // and dots refuses the coding; any other value, even q=0.001, allows it.
      if (params.substr(0, 2) == "q=" || params.substr(0, 2) == "Q=") {
        auto q = params.substr(2);
        // q=0, q=0.0, q=0.000 refuse the coding.
        allowed = !(q.size() >= 1 && q[0] == '0' && q.find_first_not_of("0.", 0) == std::string_view::npos);
      }
    }
    std::string lc(coding);
    // Coding names compare without regard to case.
    std::transform(lc.begin(), lc.end(), lc.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lc == "gzip" || lc == "x-gzip") {
      gzipSeen = true;
      gzip = allowed;
    } else if (lc == "*") {
      star = allowed;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return gzipSeen ? gzip : star;
}

// Reads length bytes from the current position of f.
Error readExactly(File& f, int64_t length, std::string& out) {
  // Appends to out rather than replacing it, which lets the multipart path read several ranges
  // into one body. The buffer is sized up front and filled in place, and on failure it is cut back
  // to the bytes actually read. An EOF that comes with the last byte counts as success; an earlier
  // EOF becomes "unexpected EOF".
  size_t base = out.size();
  out.resize(base + static_cast<size_t>(length));
  size_t got = 0;
  while (got < static_cast<size_t>(length)) {
    auto r = f.Read(out.data() + base + got, static_cast<size_t>(length) - got);
    got += r.n;
    if (r.err) {
      if (isEOF(r.err) && got == static_cast<size_t>(length)) break;
      out.resize(base + got);
      return isEOF(r.err) ? Error("unexpected EOF") : r.err;
    }
  }
  return {};
}

// Used when the extension is unknown. Any control byte other than tab, line feed, carriage return,
// form feed or escape in the first 512 bytes marks the data as binary. A leading "<!doctype html"
// or "<html" in any case, after blanks and tabs, marks HTML, and everything else is plain text.
std::string sniffContentType(File& f) {
  char buf[512];
  auto r = f.Read(buf, sizeof buf);
  // Rewinds so that the whole-file read later starts at offset 0.
  f.Seek(0, 0);
  std::string_view head(buf, r.n);
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  auto lead = trim(head);
  if (lead.substr(0, 1) == "<") {
    // 14 characters is the length of "<!doctype html", the longer of the two prefixes tested.
    std::string lower(lead.substr(0, 14));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  }
  return "text/plain; charset=utf-8";
}

// Lowercase hex, two characters per byte; it turns 30 random bytes into a 60-character multipart
// boundary.
std::string hexOf(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Escapes the five characters that matter in HTML text and double-quoted attributes, so a file
// name cannot end the href attribute or open a tag.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A relative URL path for a listing entry.
std::string pathEscape(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // A first segment with a colon would read as a scheme.
  auto slash = out.find('/');
  // Example: "a:b" becomes "./a:b", which a browser resolves as a path; "x/a:b" is left as is
  // because its first segment has no colon.
  if (out.substr(0, slash).find(':') != std::string::npos) out = "./" + out;
  return out;
}

// Reads all entries at once (count -1) and sorts them by name in byte order. It writes one link
// per entry; directories get a trailing '/' so the link lands on the canonical directory URL
// without a redirect. A read error replaces the reply with a 500.
void dirList(File& dir, HttpResponse& res) {
  auto list = dir.Readdir(-1);
  if (list.err) {
    Log("http: error reading directory:", list.err.message());
    return httpError(res, http::status::internal_server_error, "Error reading directory");
  }
  auto entries = list.value;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  res.set(http::field::content_type, "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.name + (e.isDir ? "/" : "");
    body += "<a href=\"" + pathEscape(name) + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  res.body() = std::move(body);
}

void serveContent(const HttpRequest& req, HttpResponse& res, const FileInfo& d, File& f) {
  // Set first so that a 304 from checkPreconditions still carries it; httpError removes it again
  // on the failure paths.
  res.set(http::field::last_modified, httpDate(d.modTimeSec));
  std::string range;
  if (checkPreconditions(req, res, d.modTimeSec, range)) return;

  // The extension wins; sniffing reads the file only when the extension is unknown.
  std::string ctype = contentTypeByExtension(d.name);
  if (ctype.empty()) ctype = sniffContentType(f);
  res.set(http::field::content_type, ctype);
  res.set(http::field::accept_ranges, "bytes");
  const int64_t size = d.size;
  const bool head = req.method() == http::verb::head;

  auto gz = f.GzipBytes();
  // Vary is sent whenever a compressed form exists, even when the plain bytes go out, so caches
  // keep the two answers apart.
  if (gz) res.set(http::field::vary, "Accept-Encoding");
  // Ranges are served only from the plain bytes, since parseRange measures offsets against d.size
  // and not against the stored stream.
  if (gz && range.empty() && acceptsGzip(req)) {
    // The common path: the stored stream goes out as it is.
    res.set(http::field::content_encoding, "gzip");
    res.result(http::status::ok);
    if (!head) res.body().assign(gz->data(), gz->size());
    // HEAD still gets the length that a GET would receive.
    res.content_length(gz->size());
    return;
  }

  std::vector<ByteRange> ranges;
  switch (parseRange(range, size, ranges)) {
    case RangeError::NoOverlap:
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
      return httpError(res, http::status::range_not_satisfiable, "invalid range: failed to overlap");
    case RangeError::Invalid:
      return httpError(res, http::status::range_not_satisfiable, "invalid range");
    case RangeError::None:
      break;
  }
  // Ranges that add up to more than the file, such as "0-999,0-999" on 1000 bytes (sum 2000), are
  // dropped, and the whole file goes out with 200.
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  if (sum > size) ranges.clear();

  std::string body;
  Error err;
  // A single range is sent as a plain 206 with Content-Range; HEAD skips the seek and the read but
  // keeps the length.
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    res.result(http::status::partial_content);
    res.set(http::field::content_range, r.contentRange(size));
    if (!head) {
      auto s = f.Seek(r.start, 0);
      err = s.err ? s.err : readExactly(f, r.length, body);
    }
    res.content_length(r.length);
  } else if (ranges.size() > 1) {
    // A fresh random boundary is made for each reply. Each part carries its own Content-Range and
    // Content-Type, parts are separated by CRLF, "--" and the boundary, and the body ends with the
    // closing "--boundary--".
    std::string boundary = hexOf(randomBytes(30));
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    bool first = true;
    for (const auto& r : ranges) {
      body += first ? "--" : "\r\n--";
      first = false;
      body += boundary + "\r\nContent-Range: " + r.contentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      auto s = f.Seek(r.start, 0);
      if (s.err) {
        err = s.err;
        break;
      }
      if ((err = readExactly(f, r.length, body))) break;
    }
    body += "\r\n--" + boundary + "--\r\n";
    // The length is taken from the assembled body, so HEAD reports what GET would send even though
    // the body is then dropped.
    res.content_length(body.size());
    if (head) body.clear();
  } else {
    // No Range header, or one that parsed to nothing usable: the whole file goes out with 200.
    res.result(http::status::ok);
    if (!head) err = readExactly(f, size, body);
    res.content_length(static_cast<uint64_t>(size));
  }
  // A read error after the headers were set turns into a 500; Content-Length is removed because it
  // described the file, not the error text.
  if (err) {
    Log("http: reading", d.name, "->", err.message());
    res.erase(http::field::content_length);
    return httpError(res, http::status::internal_server_error, "500 Internal Server Error");
  }
  res.body() = std::move(body);
}

}  // namespace

// Formats in UTC through gmtime_r, e.g. 0 gives "Thu, 01 Jan 1970 00:00:00 GMT"; the 40-byte
// buffer holds those 29 characters plus the terminator.
std::string httpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Tries the three HTTP date forms in turn: "Sun, 06 Nov 1994 08:49:37 GMT", the older "Sunday,
// 06-Nov-94 08:49:37 GMT", and the asctime form "Sun Nov  6 08:49:37 1994". A format counts only
// when it consumes the whole trimmed text, and the result is read as UTC through timegm.
std::optional<int64_t> parseHttpDate(std::string_view text) {
  std::string s(trim(text));
  std::tm tm{};
  const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"};
  for (const char* fmt : formats) {
    // Reset between attempts so that fields left by a failed partial match cannot leak into the
    // next format.
    tm = std::tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

// The extension from ExtOf is lowercased, so ".PNG" and ".png" map alike. The table is searched in
// order, and an unknown extension returns "", which makes serveContent sniff the bytes.
std::string contentTypeByExtension(const std::string& name) {
  std::string ext = ExtOf(name);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/x-icon"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"}, {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},           {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
  };
  for (const auto& [e, t] : table) {
    if (ext == e) return t;
  }
  return "";
}

// Only GET and HEAD are served; any other method gets 405 with an Allow header naming the two.
void serveFiles(FileSystem& fs, const HttpRequest& req, const std::string& urlPathIn, HttpResponse& res) {
  if (!isGetOrHead(req)) {
    res.set(http::field::allow, "GET, HEAD");
    return httpError(res, http::status::method_not_allowed, "405 method not allowed");
  }
  std::string urlPath = urlPathIn;
  // A path without a leading slash is made absolute before cleaning, so "a/b" and "/a/b" open the
  // same file.
  if (urlPath.empty() || urlPath.front() != '/') urlPath = "/" + urlPath;
  const std::string name = CleanPath(urlPath);

  // Checked on the raw path before anything is opened, so "/docs/index.html" redirects to "./"
  // whether or not that file exists.
  if (endsWith(urlPath, "/index.html")) return localRedirect(req, res, "./");

  // name is the cleaned path, while the redirect decisions below use the raw urlPath, so they see
  // the trailing slash as the client sent it.
  auto opened = fs.Open(name);
  if (opened.err) return errorFor(res, opened.err);
  std::unique_ptr<File> f = std::move(opened.value);
  auto st = f->Stat();
  if (st.err) return errorFor(res, st.err);
  FileInfo d = st.value;

  // Canonical form: directories end in '/', files do not.
  if (d.isDir) {
    // Both redirects are relative to the request URL. A directory named without a trailing slash
    // goes to its own name plus '/', and a file named with one goes up one level to the name
    // without it.
    if (urlPath.back() != '/') return localRedirect(req, res, BaseOf(urlPath) + "/");
  } else if (urlPath.back() == '/') {
    return localRedirect(req, res, "../" + BaseOf(urlPath));
  }

  if (d.isDir) {
    // Joins without doubling the slash at the root: "/" gives "/index.html" and "/docs" gives
    // "/docs/index.html". If the index cannot be opened or stat'ed, the directory stays and gets a
    // listing.
    std::string index = (name == "/" ? std::string() : name) + "/index.html";
    auto ff = fs.Open(index);
    if (!ff.err) {
      auto dd = ff.value->Stat();
      if (!dd.err) {
        d = dd.value;
        f = std::move(ff.value);
      }
    }
  }

  if (d.isDir) {
    // Listings honour only If-Modified-Since; the other conditional headers and Range are ignored
    // for directories.
    if (checkIfModifiedSince(req, d.modTimeSec) == Cond::False) {
      res.set(http::field::last_modified, httpDate(d.modTimeSec));
      return writeNotModified(res);
    }
    // Last-Modified is left out when the directory's time is zero or negative.
    if (d.modTimeSec > 0) res.set(http::field::last_modified, httpDate(d.modTimeSec));
    res.result(http::status::ok);
    dirList(*f, res);
    // HEAD keeps the length of the listing it would have sent, then drops the body.
    if (req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
    }
    return;
  }
  serveContent(req, res, d, *f);
}

}  // namespace quillo
