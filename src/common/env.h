#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo {

// Environment readers. "Empty" means unset or set to the empty string.
bool GetEnvBool(const char* name, bool def);
int32_t GetEnvInt(const char* name, int32_t def);
std::string GetEnvString(const char* name, const std::string& def);

// A decimal integer that fits in 32 bits with sign: optional '+'/'-', then digits only.
std::optional<int32_t> parseInt32(std::string_view text);
// The same for 64 bits (process ids, time stamps).
std::optional<int64_t> parseInt64(std::string_view text);

}  // namespace quillo
