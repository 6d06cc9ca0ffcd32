#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace quillo {

// A member is acted on only when its value has the expected JSON type.
std::optional<std::string> jsonString(const boost::json::object& obj, std::string_view key);
std::optional<bool> jsonBool(const boost::json::object& obj, std::string_view key);
// Any JSON number, truncated toward zero; out of the 64-bit range counts as the wrong type.
std::optional<int64_t> jsonInt(const boost::json::object& obj, std::string_view key);
std::optional<int64_t> jsonIntValue(const boost::json::value& v);

// Parses text that must be one JSON object.
std::optional<boost::json::object> parseJsonObject(std::string_view text);

}  // namespace quillo
