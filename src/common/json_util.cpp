/*
 * Provides typed lookups in Boost.JSON objects. Each returns nullopt, without throwing, when the
 * key is missing or its value has another type. jsonInt accepts signed, unsigned and
 * floating-point numbers through jsonIntValue.
 */
#include "common/json_util.h"

#include <cmath>

namespace quillo {

std::optional<std::string> jsonString(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

std::optional<bool> jsonBool(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_bool()) return std::nullopt;
  return it->value().get_bool();
}

std::optional<int64_t> jsonIntValue(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // Unsigned values above INT64_MAX do not fit and count as the wrong type.
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3. NaN and infinities are rejected.
    double d = std::trunc(v.get_double());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> jsonInt(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return jsonIntValue(it->value());
}

std::optional<boost::json::object> parseJsonObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // Malformed text and valid JSON that is not an object both give nullopt.
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace quillo
