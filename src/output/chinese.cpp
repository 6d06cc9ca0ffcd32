/*
 * Converts between simplified and traditional Chinese using paired tables: an ascending array of
 * source code points and a same-length array of targets, matched by index. The UTF-8 converters
 * decode each code point, look it up by binary search and re-encode the result. Chi_Transalte then
 * beeps if sound effects are on and answers through the reply callback, either in plain form or as
 * encrypted base64 pieces.
 */
#include "output/chinese.h"

#include <boost/json/array.hpp>

#include "common/log.h"
#include "output/beep.h"
#include "output/chinese_tables.h"
#include "output/output.h"
#include "platform/utf.h"
#include "state/info.h"

namespace quillo {
namespace chinese {

// The lookup relies on these asserts: an index found in a sorted table is always valid in its
// mapped table.
static_assert(SimpToTrad_SORTED.size() == SimpToTrad_MAPPED.size());
static_assert(TradToSimp_SORTED.size() == TradToSimp_MAPPED.size());

int32_t binarySearch(std::span<const int32_t> table, int32_t cp) {
  int64_t low = 0;
  int64_t high = static_cast<int64_t>(table.size()) - 1;
  // Signed 64-bit bounds let high reach -1 on an empty table, or on a miss below the first entry,
  // without wrapping.
  while (high >= low) {
    const int64_t middle = (low + high) / 2;
    const int32_t v = table[static_cast<size_t>(middle)];
    if (v < cp) {
      low = middle + 1;
    } else if (v > cp) {
      high = middle - 1;
    } else {
      return static_cast<int32_t>(middle);
    }
  }
  return kNotFound;
}

std::vector<int32_t> ChineseConversion(const std::vector<int32_t>& text, std::span<const int32_t> sorted,
                                       std::span<const int32_t> mapped) {
  std::vector<int32_t> out;
  out.reserve(text.size());
  for (int32_t cp : text) {
    const int32_t i = binarySearch(sorted, cp);
    // kNotFound is larger than any table size, so the size test also filters a miss.
    out.push_back(i >= 0 && static_cast<size_t>(i) < sorted.size() ? mapped[static_cast<size_t>(i)] : cp);
  }
  return out;
}

std::span<const int32_t> simpToTradSorted() { return SimpToTrad_SORTED; }
std::span<const int32_t> simpToTradMapped() { return SimpToTrad_MAPPED; }
std::span<const int32_t> tradToSimpSorted() { return TradToSimp_SORTED; }
std::span<const int32_t> tradToSimpMapped() { return TradToSimp_MAPPED; }

namespace {

std::string convert(std::string_view text, std::span<const int32_t> sorted, std::span<const int32_t> mapped) {
  std::string out;
  out.reserve(text.size());
  // first and last let code points outside the table's range skip the search. This needs a
  // non-empty table.
  const int32_t first = sorted.front(), last = sorted.back();
  size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are never in a table.
    size_t j = i;
    while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
    if (j > i) {
      out.append(text.data() + i, j - i);
      i = j;
      if (i == text.size()) break;
    }
    const size_t start = i;
    const char32_t cp = platform::decodeUtf8At(text, i);
    const int32_t c = static_cast<int32_t>(cp);
    if (c < first || c > last) {
      // Invalid bytes decode to U+FFFD, which is emitted re-encoded instead of the raw bytes.
      // Other out-of-range code points are copied as their original bytes.
      if (cp == platform::kReplacementChar) {
        platform::appendUtf8(out, cp);
      } else {
        out.append(text.data() + start, i - start);
      }
      continue;
    }
    const int32_t k = binarySearch(sorted, c);
    // A code point inside the range but absent from the table is re-encoded unchanged.
    platform::appendUtf8(out, k == kNotFound ? cp : static_cast<char32_t>(mapped[static_cast<size_t>(k)]));
  }
  return out;
}

}  // namespace

std::string SimpToTrad(std::string_view text) { return convert(text, SimpToTrad_SORTED, SimpToTrad_MAPPED); }
std::string TradToSimp(std::string_view text) { return convert(text, TradToSimp_SORTED, TradToSimp_MAPPED); }

}  // namespace chinese

void Chi_Transalte(const std::string& text, bool encrypted, const ReplySender& reply) {
  if (text.empty()) return;
  // The beep plays before the reply check, so it sounds even when there is no reply callback.
  if (info.Read([](const InfoFields& f) { return f.IsSoundEffect; })) PlayBeep(true);
  if (!reply) return;
  if (!encrypted) {
    reply(boost::json::object{{"SET_VALUE", text}});
    return;
  }
  const auto& encrypt = outputDeps().EncrpytBytesToBase64;
  auto pieces = encrypt ? encrypt(text) : std::nullopt;
  // Covers both a missing encrypt function and one that returns nothing.
  if (!pieces) {
    // Never answer an encrypted request in the clear.
    Log("Chi_Transalte", "no phone key: encrypted reply dropped");
    return;
  }
  boost::json::array list;
  // Each base64 piece becomes one string element, in order.
  for (auto& p : *pieces) list.emplace_back(p);
  reply(boost::json::object{{"SET_VALUE_ENCRYPTED", std::move(list)}});
}

void Chi_SimpToTrad(const std::string& text, bool encrypted, const ReplySender& reply) {
  if (text.empty()) return;
  Chi_Transalte(chinese::SimpToTrad(text), encrypted, reply);
}

void Chi_TradToSimp(const std::string& text, bool encrypted, const ReplySender& reply) {
  if (text.empty()) return;
  Chi_Transalte(chinese::TradToSimp(text), encrypted, reply);
}

}  // namespace quillo
