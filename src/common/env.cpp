/*
 * Reads environment variables with defaults and parses signed decimal integers strictly.
 * parseSigned checks the sign, then checks that every remaining character is a digit before it
 * builds the value, so spaces, hex and trailing text all fail. The getters treat unset and empty
 * variables alike and fall back to the given default.
 */
#include "common/env.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace quillo {
namespace {

template <class T>
std::optional<T> parseSigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate as a negative number so that the minimum value fits.
  T value = 0;
  for (char c : text) {
    T digit = static_cast<T>(c - '0');
    // Tests for overflow before multiplying. For int32 "2147483649", value after nine digits is
    // -214748364 and (min + 9) / 10 is -214748363, so the parse fails. "2147483648" reaches
    // exactly min and is rejected below.
    if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 - digit);
  }
  if (!negative) {
    // min has no positive counterpart, so without a minus sign it is out of range.
    if (value == std::numeric_limits<T>::min()) return std::nullopt;
    value = static_cast<T>(-value);
  }
  return value;
}

const char* nonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

}  // namespace

std::optional<int32_t> parseInt32(std::string_view text) { return parseSigned<int32_t>(text); }
std::optional<int64_t> parseInt64(std::string_view text) { return parseSigned<int64_t>(text); }

bool GetEnvBool(const char* name, bool def) {
  const char* v = nonEmpty(name);
  if (!v) return def;
  std::string lowered(v);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only "true" in any letter case counts as true. "1" or "yes" give false, not def.
  return lowered == "true";
}

int32_t GetEnvInt(const char* name, int32_t def) {
  const char* v = nonEmpty(name);
  if (!v) return def;
  // Text that does not parse falls back to def, just like an unset variable.
  return parseInt32(v).value_or(def);
}

std::string GetEnvString(const char* name, const std::string& def) {
  const char* v = nonEmpty(name);
  return v ? std::string(v) : def;
}

}  // namespace quillo
