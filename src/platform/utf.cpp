/*
 * Converts text between UTF-8, UTF-16 and single code points. decodeUtf8At is the one decoder,
 * used by utf8ToUtf16 and cutTextUnits. appendUtf8 is the one encoder, used by utf16ToUtf8 and
 * cutTextUnits. Malformed input therefore becomes U+FFFD in the same way on every path.
 */
#include "platform/utf.h"

namespace quillo::platform {

char32_t decodeUtf8At(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  size_t need;
  char32_t cp;
  // Narrowed for the second byte: 0xE0 and 0xF0 demand more to exclude overlong forms, and 0xF4
  // caps it at 0x8F to stay at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall to the replacement
  // branch.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacementChar;
  }
  // The sequence needs need+1 bytes from i. For "\xE2\x82" at i=0, 2 <= 2, so it is cut short.
  if (s.size() - i <= need) {
    ++i;
    return kReplacementChar;
  }
  const unsigned char c1 = b(i + 1);
  if (c1 < lo || c1 > hi) {
    ++i;
    return kReplacementChar;
  }
  // For E2 82 AC: cp starts at 0x2, becomes 0x82 here, and the loop makes it 0x20AC.
  cp = (cp << 6) | (c1 & 0x3F);
  for (size_t k = 2; k <= need; ++k) {
    const unsigned char ck = b(i + k);
    if (ck < 0x80 || ck > 0xBF) {
      ++i;
      return kReplacementChar;
    }
    cp = (cp << 6) | (ck & 0x3F);
  }
  i += need + 1;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // A lone surrogate code point cannot be encoded, so it is written as U+FFFD (EF BF BD).
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementChar;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // The recursion happens once, because U+FFFD takes the three-byte branch.
    appendUtf8(out, kReplacementChar);
  }
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, so this reserve is never too small.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = decodeUtf8At(text, i);
    // Split into a surrogate pair. For U+1F600, cp becomes 0xF600, which gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // A pair is taken only when a high surrogate is directly followed by a low one.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacementChar;
    }
    appendUtf8(out, u);
  }
  return out;
}

std::string cutTextUnits(std::string_view utf8, size_t maxUnits) {
  // Re-encoded, so that what leaves here is always well-formed UTF-8.
  std::string out;
  out.reserve(utf8.size());
  size_t units = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = decodeUtf8At(utf8, i);
    if (cp == 0) break;
    // Code points above U+FFFF count as two units. With maxUnits 3, "a😀b" gives 1 + 2 = 3, and 'b'
    // would make 4, so the result is "a😀".
    size_t n = cp >= 0x10000 ? 2 : 1;
    if (units + n > maxUnits) break;
    units += n;
    appendUtf8(out, cp);
  }
  return out;
}

}  // namespace quillo::platform
