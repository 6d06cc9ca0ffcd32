/*
 * Tests the byte layouts built by the platform clipboard helpers. The HDrop block is a 20-byte
 * header, then each path as UTF-16LE with a zero unit after it, then one final zero unit. The
 * other builders produce a file URI list, a GNOME copied-files text and a UTF-16 text block. Every
 * builder returns a result whose ok() reports a refusal, and a zero byte in the input is always
 * refused. The UTF helpers cutTextUnits, decodeUtf8At and the UTF-16 round trip are checked too.
 */
#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/clipboard_formats.h"
#include "platform/utf.h"

namespace quillo::platform {
namespace {

// Reads a little-endian 32-bit value at offset at. Each byte is cast to uint8_t first, so a char
// above 0x7F is not sign-extended into the upper bits.
uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

TEST(HDropBlock, SizesFollowThePathLengths) {
  struct Case {
    std::vector<std::string> paths;
    size_t size;
  };
  // Expected sizes are 20 header bytes, plus two bytes per UTF-16 unit of each path and its zero
  // terminator, plus a final two-byte zero. With no paths only the header and the final zero
  // remain: 20 + 2 = 22.
  const Case cases[] = {
      {{}, 22},
      {{"C:\\a.png"}, 40},                     // 20 + 2*(8+1) + 2
      {{"C:\\a.png", "D:\\b"}, 50},            // + 2*(4+1)
      {{"C:\\图片.png"}, 20 + 2 * (9 + 1) + 2},  // UTF-16 units, not bytes
      {{"C:\\\U0001F600"}, 20 + 2 * (5 + 1) + 2},  // a surrogate pair is two units
  };
  for (const auto& c : cases) {
    auto block = BuildHDropBlock(c.paths);
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(block.value.size(), c.size);
    // The first header word equals 20, the header length, so the paths start right after the
    // header. The words at 4, 8 and 12 are zero, and the word at 16 is 1.
    EXPECT_EQ(le32(block.value, 0), 20u);
    EXPECT_EQ(le32(block.value, 4), 0u);
    EXPECT_EQ(le32(block.value, 8), 0u);
    EXPECT_EQ(le32(block.value, 12), 0u);
    EXPECT_EQ(le32(block.value, 16), 1u);
  }
}

TEST(HDropBlock, ByteForByte) {
  auto block = BuildHDropBlock({"C:\\a.png"});
  ASSERT_TRUE(block.ok());
  const std::string expected = std::string("\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0", 20) +
                               std::string("C\0:\0\\\0a\0.\0p\0n\0g\0\0\0", 18) + std::string("\0\0", 2);
  EXPECT_EQ(block.value, expected);
  // "C:\a.png" takes 16 bytes after the 20-byte header, so the path's zero unit and the list's
  // zero unit fill offsets 36..39.
  EXPECT_EQ(block.value.substr(36), std::string(4, '\0'));
}

TEST(ClipboardBlocks, ZeroCharactersAreRefused) {
  const std::string withZero("a\0b", 3);
  // One zero byte in any path or text makes the whole build fail, even when the other paths are
  // fine, because the zero would read as a terminator.
  EXPECT_FALSE(BuildHDropBlock({"ok", withZero}).ok());
  EXPECT_FALSE(BuildUriList({withZero}).ok());
  EXPECT_FALSE(BuildGnomeCopiedFiles({withZero}).ok());
  EXPECT_FALSE(BuildUnicodeTextBlock(withZero).ok());
  auto empty = BuildUnicodeTextBlock("");
  ASSERT_TRUE(empty.ok());
  // Empty text still produces its two-byte zero terminator.
  EXPECT_EQ(empty.value, std::string(2, '\0'));
}

TEST(ClipboardBlocks, FileListsAreEncodedUris) {
  auto uris = BuildUriList({"/tmp/a b/ql1.png", "/tmp/图.png"});
  ASSERT_TRUE(uris.ok());
  // Spaces and non-ASCII text are percent-encoded one UTF-8 byte at a time, and every URI line
  // ends in CRLF, the last one included. The GNOME form starts with the word copy and has no
  // trailing newline.
  EXPECT_EQ(uris.value, "file:///tmp/a%20b/ql1.png\r\nfile:///tmp/%E5%9B%BE.png\r\n");
  auto gnome = BuildGnomeCopiedFiles({"/tmp/x.png"});
  ASSERT_TRUE(gnome.ok());
  EXPECT_EQ(gnome.value, "copy\nfile:///tmp/x.png");
}

TEST(Utf, TextIsCutAtTheUnitLimitAndAtZero) {
  struct Case {
    std::string in;
    size_t units;
    std::string out;
  };
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"ab\U0001F600", 3, "ab"},  // the pair would straddle the limit
      {"ab\U0001F600", 4, "ab\U0001F600"},
      {std::string("ab\0cd", 5), 10, "ab"},
      {"a\xff" "b", 10, "a\uFFFD" "b"},
  };
  // cutTextUnits counts UTF-16 units, stops at the first zero byte and turns invalid bytes into
  // U+FFFD. Trace: "ab" plus the emoji is 2 + 2 = 4 units. A limit of 3 would split the pair, so
  // only "ab" is kept.
  for (const auto& c : cases) EXPECT_EQ(cutTextUnits(c.in, c.units), c.out);
  const std::string longText(kMaxTextUnits + 10, 'x');
  // ASCII is one unit per byte, so the cut length in bytes equals the unit limit.
  EXPECT_EQ(cutTextUnits(longText, kMaxTextUnits).size(), kMaxTextUnits);
}

TEST(Utf, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  const Case cases[] = {
      {"a\xc3\xa9", U"a\u00e9"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},           // overlong
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xe6\x96", U"\uFFFD\uFFFD"},            // cut short
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
  };
  for (const auto& c : cases) {
    std::u32string got;
    size_t i = 0;
    while (i < c.in.size()) got += decodeUtf8At(c.in, i);
    EXPECT_EQ(got, c.out);
  }
  // The astral character survives the trip through a UTF-16 surrogate pair and back.
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16("x\U0001F600y")), "x\U0001F600y");
}

}  // namespace
}  // namespace quillo::platform
