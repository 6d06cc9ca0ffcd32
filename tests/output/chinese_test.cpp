/*
 * Tests the conversion between simplified and traditional Chinese. It covers the sorted lookup
 * tables and the mapped arrays that pair with them, binarySearch over those tables, and
 * ChineseConversion on code-point vectors. It also covers the UTF-8 wrappers SimpToTrad and
 * TradToSimp, and the Chi_ functions that answer through a ReplySender with a JSON object. Row
 * tests compare whole strings, and use cp to get a single code point for direct table lookups. The
 * reply tests build a FakeOutput first, so that sounds and the encryption hook go through the
 * fakes.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "output/chinese.h"
#include "platform/utf.h"
#include "tests/output/fakes.h"

namespace quillo {
namespace {

using namespace chinese;

// Decodes only the first code point of a UTF-8 literal, starting at offset 0. decodeUtf8At
// advances i, but i is then dropped, so any later characters are ignored.
int32_t cp(const char* utf8) {
  size_t i = 0;
  return static_cast<int32_t>(platform::decodeUtf8At(utf8, i));
}

// Checks the invariants that binarySearch and ChineseConversion depend on. Both spans have equal
// lengths, so index i of sorted pairs with index i of mapped. Keys rise strictly, which also rules
// out duplicates. Every entry lies in U+4E00..U+9FFF, and no key maps to itself.
void expectTable(std::span<const int32_t> sorted, std::span<const int32_t> mapped) {
  ASSERT_EQ(sorted.size(), mapped.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_GE(sorted[i], 0x4E00);
    EXPECT_LE(sorted[i], 0x9FFF);
    EXPECT_GE(mapped[i], 0x4E00);
    EXPECT_LE(mapped[i], 0x9FFF);
    EXPECT_NE(sorted[i], mapped[i]) << sorted[i];
    if (i > 0) EXPECT_LT(sorted[i - 1], sorted[i]);
  }
}

TEST(ChineseTables, AreSortedInsideTheBlockAndNeverMapToThemselves) {
  expectTable(simpToTradSorted(), simpToTradMapped());
  expectTable(tradToSimpSorted(), tradToSimpMapped());
  // Pinning the first and last keys catches a truncated table even when the ordering checks pass.
  EXPECT_EQ(simpToTradSorted().front(), 0x4E07);
  EXPECT_EQ(simpToTradSorted().back(), 0x9F9F);
  EXPECT_EQ(tradToSimpSorted().front(), 0x4E1F);
  EXPECT_EQ(tradToSimpSorted().back(), 0x9F9C);
}

TEST(ChineseTables, SimplifiedToTraditionalRows) {
  const char* rows[][2] = {{"万", "萬"}, {"与", "與"}, {"丑", "醜"}, {"发", "發"}, {"后", "後"}, {"干", "幹"},
                           {"里", "裡"}, {"历", "曆"}, {"复", "複"}, {"冲", "沖"}, {"余", "餘"}, {"斗", "鬥"},
                           {"谷", "穀"}, {"姜", "薑"}, {"云", "雲"}, {"当", "當"}, {"团", "團"}, {"签", "簽"}};
  for (auto& r : rows) EXPECT_EQ(SimpToTrad(r[0]), r[1]) << r[0];
  // Each of these must be missing from the simplified-to-traditional keys, so SimpToTrad returns
  // it byte for byte.
  for (const char* c : {"台", "面", "只", "系", "松", "制", "准", "征", "舍", "周", "表", "才", "克", "蒙"}) {
    EXPECT_EQ(binarySearch(simpToTradSorted(), cp(c)), kNotFound) << c;
    EXPECT_EQ(SimpToTrad(c), c);
  }
}

TEST(ChineseTables, TraditionalToSimplifiedRows) {
  // Several traditional characters land on one simplified character, for example 發 and 髮 both give
  // 发. So this table is many-to-one and is not the inverse of the other table.
  const char* rows[][2] = {{"發", "发"}, {"髮", "发"}, {"後", "后"}, {"乾", "干"}, {"幹", "干"}, {"臺", "台"},
                           {"麵", "面"}, {"隻", "只"}, {"係", "系"}, {"鬆", "松"}, {"曆", "历"}, {"歷", "历"},
                           {"復", "复"}, {"複", "复"}, {"製", "制"}, {"準", "准"}, {"徵", "征"}, {"彙", "汇"},
                           {"籤", "签"}, {"醜", "丑"}};
  for (auto& r : rows) EXPECT_EQ(TradToSimp(r[0]), r[1]) << r[0];
  for (const char* c : {"覆", "纔"}) {
    EXPECT_EQ(binarySearch(tradToSimpSorted(), cp(c)), kNotFound) << c;
    EXPECT_EQ(TradToSimp(c), c);
  }
}

TEST(ChineseConversion, SearchAndConvertCodePoints) {
  // binarySearch returns the index of an exact key or kNotFound, and ChineseConversion swaps each
  // found value for mapped at that index. Trace for {5,20,40,41}: 5 is missing and kept, 20 is at
  // index 1 and becomes 21, 40 is at index 3 and becomes 41, and 41 is missing and kept. The
  // result is {5,21,41,41}.
  const int32_t table[] = {10, 20, 30, 40};
  const int32_t mapped[] = {11, 21, 31, 41};
  EXPECT_EQ(binarySearch(table, 10), 0);
  EXPECT_EQ(binarySearch(table, 40), 3);
  EXPECT_EQ(binarySearch(table, 25), kNotFound);
  // An empty table has to report kNotFound instead of reading out of range.
  EXPECT_EQ(binarySearch(std::span<const int32_t>(), 1), kNotFound);
  EXPECT_EQ(ChineseConversion({5, 20, 40, 41}, table, mapped), (std::vector<int32_t>{5, 21, 41, 41}));
  EXPECT_EQ(ChineseConversion({cp("发"), 'a'}, simpToTradSorted(), simpToTradMapped()),
            (std::vector<int32_t>{cp("發"), 'a'}));
}

TEST(ChineseConversion, MixedTextKeepsEverythingElse) {
  EXPECT_EQ(SimpToTrad("abc 发后 123"), "abc 發後 123");
  EXPECT_EQ(TradToSimp("x 發後 \U0001F600 é"), "x 发后 \U0001F600 é");
  // The invalid byte 0xff turns into U+FFFD before conversion. The output therefore stays valid
  // UTF-8, and the character after it is still converted.
  EXPECT_EQ(SimpToTrad("a\xff" "发"), "a\uFFFD發");
}

// Keeps every object that a sender from sender() would send. The lambda captures this, so the
// Replies object must outlive every call that was given its sender.
struct Replies {
  std::vector<boost::json::object> sent;
  ReplySender sender() {
    return [this](const boost::json::object& o) { sent.push_back(o); };
  }
};

TEST(ChiReply, AnswersWithSetValue) {
  testing::FakeOutput out;
  Replies r;
  Chi_SimpToTrad("发后", false, r.sender());
  Chi_TradToSimp("乾幹", false, r.sender());
  ASSERT_EQ(r.sent.size(), 2u);
  // A plain request gets the converted text under the key SET_VALUE.
  EXPECT_EQ(boost::json::serialize(r.sent[0]), R"({"SET_VALUE":"發後"})");
  EXPECT_EQ(boost::json::serialize(r.sent[1]), R"({"SET_VALUE":"干干"})");
}

TEST(ChiReply, EmptyRequestGetsNoReplyAndNoSound) {
  Settings s;
  s.IsSoundEffect = true;
  testing::FakeOutput out(s);
  Replies r;
  Chi_SimpToTrad("", false, r.sender());
  Chi_TradToSimp("", true, r.sender());
  // waitBeeps lets any queued beep finish before the open count is read, so a late beep cannot
  // slip past the check.
  waitBeeps();
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(out.tone->opens, 0);
}

TEST(ChiReply, EncryptedRequestsAreAnsweredEncryptedOrNotAtAll) {
  Settings s;
  s.IsSoundEffect = true;
  testing::FakeOutput out(s);
  std::string encryptedText;
  // This hook replaces the encryption step. It records the plaintext it receives and returns two
  // fixed pieces, which the reply must carry as an array.
  outputDeps().EncrpytBytesToBase64 = [&](std::string_view bytes) -> std::optional<std::vector<std::string>> {
    encryptedText = std::string(bytes);
    return std::vector<std::string>{"piece1", "piece2"};
  };
  Replies r;
  Chi_SimpToTrad("发", true, r.sender());
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(boost::json::serialize(r.sent[0]), R"({"SET_VALUE_ENCRYPTED":["piece1","piece2"]})");
  EXPECT_EQ(encryptedText, "發");

  // Without a phone key nothing goes out, least of all the text in the clear.
  outputDeps().EncrpytBytesToBase64 = [](std::string_view) { return std::optional<std::vector<std::string>>(); };
  Chi_TradToSimp("發", true, r.sender());
  EXPECT_EQ(r.sent.size(), 1u);
  // Both encrypted requests are finished, including the refused one, before the played tones are
  // counted.
  waitBeeps();
  EXPECT_EQ(out.tone->played.size(), 2u);
}

}  // namespace
}  // namespace quillo
