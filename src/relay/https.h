#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/error.h"
#include "server/ws_conn.h"

namespace quillo {

struct ParsedUrl {
  std::string scheme;  // "https", "http", "wss", "ws"
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
};
std::optional<ParsedUrl> parseUrl(std::string_view url);

// Peer and host-name verification are always on. Development builds also trust
// the CA certificates in the PEM file named by QL_CA_FILE.
boost::asio::ssl::context& tlsClientContext();

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::string location;
};

struct HttpOptions {
  std::string userAgent;
  bool followRedirects = false;
  bool readBody = true;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  size_t bodyLimit = 64u << 20;
};

// One request without a body on a fresh connection.
boost::asio::awaitable<Result<HttpReply>> httpDo(std::string method, std::string url, HttpOptions options);

// Largest message accepted on the relay connection.
inline constexpr size_t kRelayMessageLimit = 64u << 20;

// Opens a secure WebSocket (permessage-deflate offered).
boost::asio::awaitable<Result<std::shared_ptr<WsConn>>> dialWebSocket(std::string url,
                                                                      std::chrono::milliseconds handshakeTimeout);

}  // namespace quillo
