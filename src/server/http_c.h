#pragma once

// Reply helpers shared by every route of the local server and by every sender
// of a WebSocket frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "common/error.h"
#include "common/log.h"
#include "server/ws_conn.h"

namespace quillo {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Ordered key/value pairs of a URL query or form body.
struct FormValues {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first value of key, if the key is there at all.
  std::optional<std::string> get(std::string_view key) const;
  void add(std::string key, std::string value) { pairs.emplace_back(std::move(key), std::move(value)); }
};

// Splits a raw query ("a=1&b=%20") into pairs. Pairs that cannot be decoded are
// left out; the first such problem is returned as the error beside the pairs.
Result<FormValues> parseQuery(std::string_view rawQuery);
// Percent-decoding of one query component ('+' is a blank).
std::optional<std::string> queryUnescape(std::string_view s);
// Escaping for a URL query: letters, digits and "-_.~" stay, a blank becomes '+'.
std::string queryEscape(std::string_view s);
// "k=v&k2=v2" with the keys in byte order.
std::string formEncode(std::vector<std::pair<std::string, std::string>> pairs);

// Path (without query) and raw query of a request target.
std::string_view targetPath(std::string_view target);
std::string_view targetRawQuery(std::string_view target);

// The first value of query parameter key; def when the key is absent. A key
// present with an empty value yields "". Only the URL query is read.
std::string GetParam(const HttpRequest& req, std::string_view key, std::string_view def);

// The URL-encoded body (POST, PUT, PATCH with that content type) followed by
// the URL query: a value in the body comes first and so wins.
Result<FormValues> ParseForm(const HttpRequest& req);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; nothing else.
std::optional<bool> ParseBoolText(std::string_view text);

// The local server's own origin, "http://127.0.0.1:" + the listening port.
std::string localOrigin();

// Encodes a value as JSON; nothing when the value cannot be encoded.
template <class T>
std::optional<std::string> encodeJson(const T& value) {
  try {
    return boost::json::serialize(boost::json::value_from(value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void setJsonHeaders(HttpResponse& w);

// The JSON reply of every API route: status 200, the three headers, the JSON
// text as the whole body (no trailing newline); no body when encoding fails.
template <class T>
void HttpResponseJson(HttpResponse& w, const T& value) {
  setJsonHeaders(w);
  w.result(http::status::ok);
  auto text = encodeJson(value);
  if (!text) return;
  w.body() = std::move(*text);
}

// One text message on conn through its single writer; write errors are logged.
void sendWsText(const std::shared_ptr<WsConn>& conn, std::string text);

template <class T>
void WsResponseJson(const std::shared_ptr<WsConn>& conn, const T& value) {
  if (!conn) return;
  auto text = encodeJson(value);
  if (!text) return;
  sendWsText(conn, std::move(*text));
}

}  // namespace quillo
