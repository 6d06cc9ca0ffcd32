#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo::platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at text[i] and advances i. A byte that does not start
// a well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short)
// yields U+FFFD and advances by one byte.
char32_t decodeUtf8At(std::string_view text, size_t& i);
void appendUtf8(std::string& out, char32_t cp);

std::u16string utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// The text up to its first zero character, at most maxUnits UTF-16 units long
// (a character that would straddle the limit is left out).
std::string cutTextUnits(std::string_view utf8, size_t maxUnits);

}  // namespace quillo::platform
