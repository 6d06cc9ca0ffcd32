#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace quillo {

namespace chinese {

inline constexpr int32_t kNotFound = 2147483647;

// Index of cp in the ascending table, or kNotFound.
int32_t binarySearch(std::span<const int32_t> table, int32_t cp);
// Each code point replaced by its counterpart, or kept when the table lacks it.
std::vector<int32_t> ChineseConversion(const std::vector<int32_t>& text, std::span<const int32_t> sorted,
                                       std::span<const int32_t> mapped);

std::span<const int32_t> simpToTradSorted();
std::span<const int32_t> simpToTradMapped();
std::span<const int32_t> tradToSimpSorted();
std::span<const int32_t> tradToSimpMapped();

// UTF-8 in, UTF-8 out; invalid bytes become U+FFFD.
std::string SimpToTrad(std::string_view text);
std::string TradToSimp(std::string_view text);

}  // namespace chinese

// Sends one JSON object on the connection the request came from.
using ReplySender = std::function<void(const boost::json::object&)>;

// Convert and answer the phone with SET_VALUE (or SET_VALUE_ENCRYPTED).
void Chi_SimpToTrad(const std::string& text, bool encrypted, const ReplySender& reply);
void Chi_TradToSimp(const std::string& text, bool encrypted, const ReplySender& reply);
void Chi_Transalte(const std::string& text, bool encrypted, const ReplySender& reply);

}  // namespace quillo
