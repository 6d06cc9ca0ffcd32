#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

namespace quillo {

// Every element must be a JSON string; otherwise nothing is returned and the
// caller skips the message that carried the list.
std::optional<std::vector<std::string>> interfaceArrayToStringArray(const boost::json::array& values);

// Index of the first element equal to text (byte for byte), or -1.
int StringArrayIndexOf(const std::vector<std::string>& list, const std::string& text);

}  // namespace quillo
