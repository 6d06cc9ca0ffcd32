#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace quillo::relay {

struct RelayConfig {
  std::string listenAddress = "0.0.0.0";
  uint16_t listenPort = 8443;
  std::string certFile, keyFile;
  bool behindProxy = false;  // plain HTTP; TLS is ended by a proxy in front

  std::string publicHost;     // host[:port] of this service as phones and PCs see it; empty = the request's Host
  std::string webDir;         // the phone page files
  std::string packageDir;     // packages.json and the package files; empty = an empty list
  std::string minVersion = "0";

  // Daily quotas per machine id; negative = unlimited.
  int64_t quotaDurationSeconds = -1;
  int64_t quotaTextBytes = -1;
  int64_t quotaImageBytes = -1;
  int64_t dayLengthSeconds = 86400;  // length of a usage day (UTC days by default)

  std::chrono::seconds phoneUrlMaxAge{15 * 60};  // how old the phone URL's "t" may be
  std::chrono::seconds resumeMaxAge{24 * 3600};  // how long a phone may rejoin with its resume ticket
  std::string secretFile;                          // key of the resume tickets; random per start when empty

  size_t maxFrameBytes = 32u << 20;
  std::chrono::seconds wsIdleTimeout{120};
  std::chrono::seconds httpIdleTimeout{30};
  std::chrono::seconds handshakeTimeout{15};
  std::chrono::seconds channelOpenTimeout{60};  // a new channel waits this long for its PC
  std::chrono::seconds shortUrlLifetime{20 * 60};

  // Requests per minute per client address; 0 = no limit.
  int rateNewChannelPerMinute = 60;
  int rateShortenPerMinute = 60;

  int threads = 0;  // 0 = one per core
  bool deflate = false;
};

// Flags: see usageText(). "--config FILE" reads "name = value" lines with the flag names
// (without the dashes) first; flags given on the command line win.
Result<RelayConfig> parseRelayArgs(const std::vector<std::string>& args);
std::string usageText();

}  // namespace quillo::relay
