/*
 * Helpers over string lists: converting a JSON array to strings on an all-or-nothing basis, and
 * finding the first index of an exact match, or -1.
 */
#include "common/lists.h"

namespace quillo {

std::optional<std::vector<std::string>> interfaceArrayToStringArray(const boost::json::array& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    if (!v.is_string()) return std::nullopt;
    out.emplace_back(v.get_string());
  }
  return out;
}

int StringArrayIndexOf(const std::vector<std::string>& list, const std::string& text) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace quillo
