#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo {

// Standard alphabet with padding.
std::string base64Encode(std::string_view data);
// Padding required, no foreign characters (line breaks are skipped).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quillo
