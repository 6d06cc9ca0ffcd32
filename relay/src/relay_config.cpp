/*
 * Builds a RelayConfig from command-line arguments and optional "name = value" config files. Each
 * valued option maps to a setter that parses and checks its text and writes one field, two switch
 * options take an optional true/false, and apply dispatches a name to either kind. parseRelayArgs
 * first splits the arguments into name/value items, then reads every --config file, then applies
 * the other items in order, so flags overwrite the file and a later flag overwrites an earlier
 * one. Errors come back in Result::err instead of being thrown, and --help is reported as an error
 * whose message is "help".
 */
#include "relay_config.h"

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "common/env.h"

#ifndef QUILLO_RELAY_WEB_DIR
// An empty web directory when the build defines none.
#define QUILLO_RELAY_WEB_DIR ""
#endif

namespace quillo::relay {
namespace {

using Setter = std::function<Error(RelayConfig&, const std::string&)>;

// The field is written only when the text parses; the message names the flag with its dashes.
Error setInt64(int64_t& out, const std::string& name, const std::string& v) {
  auto n = parseInt64(v);
  if (!n) return Error("--" + name + ": not an integer: " + v);
  out = *n;
  return {};
}

// The sign is checked after the parse, so the message tells a non-number apart from a negative
// number.
Error setNonNegative(int64_t& out, const std::string& name, const std::string& v) {
  if (auto err = setInt64(out, name, v)) return err;
  if (out < 0) return Error("--" + name + ": must not be negative");
  return {};
}

// Makes a setter for a seconds field. Negative values are always refused and zero only when
// allowZero is false, as for the timeouts: "0" is refused for ws-idle-timeout but accepted for
// phone-url-max-age. apply adds the flag name to the message.
template <class T>
Setter seconds(T RelayConfig::*field, bool allowZero = true) {
  return [field, allowZero](RelayConfig& c, const std::string& v) -> Error {
    auto n = parseInt64(v);
    if (!n || *n < 0 || (!allowZero && *n == 0)) return Error("not a valid number of seconds: " + v);
    c.*field = std::chrono::seconds(*n);
    return {};
  };
}

// min is inclusive; for the rates 0 is allowed, and RateLimiter::allow passes every request when
// its rate is 0 or below.
Setter integer(int RelayConfig::*field, int min) {
  return [field, min](RelayConfig& c, const std::string& v) -> Error {
    auto n = parseInt32(v);
    if (!n || *n < min) return Error("not a valid number: " + v);
    c.*field = *n;
    return {};
  };
}

Setter text(std::string RelayConfig::*field) {
  return [field](RelayConfig& c, const std::string& v) -> Error {
    c.*field = v;
    return {};
  };
}

// rfind keeps colons inside an IPv6 host, and brackets are stripped: "[::1]:8443" gives host "::1"
// and port 8443. Port 0 is accepted.
Error parseListen(RelayConfig& c, const std::string& v) {
  auto colon = v.rfind(':');
  if (colon == std::string::npos) return Error("--listen: expected ADDRESS:PORT");
  std::string host = v.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parseInt32(v.substr(colon + 1));
  if (host.empty() || !port || *port < 0 || *port > 65535) return Error("--listen: expected ADDRESS:PORT");
  c.listenAddress = host;
  c.listenPort = static_cast<uint16_t>(*port);
  return {};
}

// Built once, on the first call. The quota options take any integer, and Hub treats a negative
// quota as unlimited.
const std::map<std::string, Setter>& valueFlags() {
  static const std::map<std::string, Setter> flags = {
      {"listen", parseListen},
      {"cert", text(&RelayConfig::certFile)},
      {"key", text(&RelayConfig::keyFile)},
      {"public-host", text(&RelayConfig::publicHost)},
      {"web-dir", text(&RelayConfig::webDir)},
      {"package-dir", text(&RelayConfig::packageDir)},
      {"min-version", text(&RelayConfig::minVersion)},
      {"secret-file", text(&RelayConfig::secretFile)},
      {"quota-duration", [](RelayConfig& c, const std::string& v) { return setInt64(c.quotaDurationSeconds, "quota-duration", v); }},
      {"quota-text", [](RelayConfig& c, const std::string& v) { return setInt64(c.quotaTextBytes, "quota-text", v); }},
      {"quota-image", [](RelayConfig& c, const std::string& v) { return setInt64(c.quotaImageBytes, "quota-image", v); }},
      {"day-seconds",
       [](RelayConfig& c, const std::string& v) -> Error {
         if (auto err = setNonNegative(c.dayLengthSeconds, "day-seconds", v)) return err;
         // Zero is refused because Hub::dayOf divides by the day length.
         if (c.dayLengthSeconds == 0) return Error("--day-seconds: must be positive");
         return {};
       }},
      {"max-frame",
       [](RelayConfig& c, const std::string& v) -> Error {
         int64_t n = 0;
         if (auto err = setNonNegative(n, "max-frame", v)) return err;
         // Values below 1024 are refused even though they are not negative.
         if (n < 1024) return Error("--max-frame: at least 1024 bytes");
         c.maxFrameBytes = static_cast<size_t>(n);
         return {};
       }},
      {"phone-url-max-age", seconds(&RelayConfig::phoneUrlMaxAge)},
      {"resume-max-age", seconds(&RelayConfig::resumeMaxAge)},
      {"ws-idle-timeout", seconds(&RelayConfig::wsIdleTimeout, false)},
      {"http-idle-timeout", seconds(&RelayConfig::httpIdleTimeout, false)},
      {"handshake-timeout", seconds(&RelayConfig::handshakeTimeout, false)},
      {"channel-open-timeout", seconds(&RelayConfig::channelOpenTimeout, false)},
      {"short-url-lifetime", seconds(&RelayConfig::shortUrlLifetime, false)},
      {"rate-new-channel", integer(&RelayConfig::rateNewChannelPerMinute, 0)},
      {"rate-shorten", integer(&RelayConfig::rateShortenPerMinute, 0)},
      {"threads", integer(&RelayConfig::threads, 0)},
  };
  return flags;
}

const std::set<std::string>& switchFlags() {
  static const std::set<std::string> flags = {"behind-proxy", "deflate"};
  return flags;
}

Error apply(RelayConfig& c, const std::string& name, const std::string& value, bool hasValue) {
  // A bare switch turns on; with a value only true, 1, false and 0 are accepted.
  if (switchFlags().count(name)) {
    bool on = true;
    if (hasValue) {
      if (value == "true" || value == "1") on = true;
      else if (value == "false" || value == "0") on = false;
      else return Error("--" + name + ": expected true or false");
    }
    if (name == "behind-proxy") c.behindProxy = on;
    else c.deflate = on;
    return {};
  }
  auto it = valueFlags().find(name);
  if (it == valueFlags().end()) return Error("unknown option --" + name);
  if (!hasValue) return Error("--" + name + " needs a value");
  // Setter messages already starting with "--" pass as they are; others get the flag prefixed, so
  // "not a valid number: x" from --threads becomes "--threads: not a valid number: x".
  if (auto err = it->second(c, value)) return err.message().rfind("--", 0) == 0 ? err : Error("--" + name + ": " + err.message());
  return {};
}

std::string trim(const std::string& s) {
  // Carriage returns are trimmed too, so files with CRLF line ends read the same; an all-blank
  // line becomes empty.
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// n counts every line, blank and comment lines included, so the error position matches the file. A
// line without '=' is applied without a value: "deflate" turns the switch on, while a valued
// option reports that it needs one. "config" is not a known option inside a file.
Error readConfigFile(RelayConfig& c, const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read config file " + path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    std::string name = trim(eq == std::string::npos ? line : line.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    if (auto err = apply(c, name, value, eq != std::string::npos)) return err.wrap(path + ":" + std::to_string(n));
  }
  return {};
}

}  // namespace

Result<RelayConfig> parseRelayArgs(const std::vector<std::string>& args) {
  Result<RelayConfig> r;
  r.value.webDir = QUILLO_RELAY_WEB_DIR;
  struct Item {
    std::string name, value;
    bool hasValue;
  };
  std::vector<Item> items;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "--" and any argument not starting with "--" are refused.
    if (a.rfind("--", 0) != 0 || a.size() == 2) {
      r.err = Error("unexpected argument " + a);
      return r;
    }
    std::string body = a.substr(2);
    auto eq = body.find('=');
    if (eq != std::string::npos) {
      items.push_back({body.substr(0, eq), body.substr(eq + 1), true});
    } else if (switchFlags().count(body) || body == "help") {
      items.push_back({body, "", false});
    } else if (i + 1 < args.size()) {
      items.push_back({body, args[++i], true});
    } else {
      r.err = Error("--" + body + " needs a value");
      return r;
    }
  }
  // The file first, so that command-line flags override it.
  for (const auto& it : items) {
    // Several --config files are read in the order given, each overwriting the previous one.
    if (it.name == "config") {
      if (auto err = readConfigFile(r.value, it.value)) {
        r.err = err;
        return r;
      }
    }
  }
  for (const auto& it : items) {
    if (it.name == "config") continue;
    // Items are applied in order, so an error before --help is reported instead of the help text,
    // and config file errors come before both.
    if (it.name == "help") {
      r.err = Error("help");
      return r;
    }
    if (auto err = apply(r.value, it.name, it.value, it.hasValue)) {
      r.err = err;
      return r;
    }
  }
  // Certificate and key are required unless behind-proxy is on, whether from a flag or the file;
  // r.value stays filled even when this error is set.
  if (!r.value.behindProxy && (r.value.certFile.empty() || r.value.keyFile.empty())) {
    r.err = Error("--cert and --key are required (or --behind-proxy for plain HTTP behind a TLS proxy)");
  }
  return r;
}

std::string usageText() {
  return R"(Usage: quillo-relay [options]
  --config FILE              read "name = value" lines (option names without dashes); flags win
  --listen ADDR:PORT         listen address (default 0.0.0.0:8443; port 0 picks a free one)
  --cert FILE --key FILE     TLS certificate chain and private key (PEM)
  --behind-proxy             plain HTTP for use behind a TLS-ending proxy (client address from X-Forwarded-For)
  --public-host HOST[:PORT]  this service's host as clients reach it (default: the request's Host)
  --web-dir DIR              phone page files
  --package-dir DIR          packages.json and the package files served under /download/
  --min-version X.Y.Z        older PC versions get errorCode 1 (default 0 = none)
  --quota-duration S         daily phone connection seconds per machine (negative = unlimited, default)
  --quota-text BYTES         daily text bytes per machine (negative = unlimited, default)
  --quota-image BYTES        daily image bytes per machine (negative = unlimited, default)
  --day-seconds S            length of a usage day (default 86400, UTC days)
  --phone-url-max-age S      how old a phone URL may be when first opened (default 900)
  --resume-max-age S         how long a phone may rejoin after it has joined once (default 86400)
  --secret-file FILE         key for the phone's rejoin tickets (default: random per start)
  --max-frame BYTES          largest WebSocket message (default 33554432)
  --ws-idle-timeout S        close a silent WebSocket after S seconds (default 120)
  --http-idle-timeout S      close an idle HTTP connection (default 30)
  --handshake-timeout S      TLS and WebSocket handshake limit (default 15)
  --channel-open-timeout S   a new channel waits this long for its PC (default 60)
  --short-url-lifetime S     how long a short link stays (default 1200)
  --rate-new-channel N       /newChannel requests per minute per address (default 60, 0 = no limit)
  --rate-shorten N           /s/new requests per minute per address (default 60, 0 = no limit)
  --threads N                network threads (default: one per core)
  --deflate                  offer per-message compression (costs memory per socket)
)";
}

}  // namespace quillo::relay
