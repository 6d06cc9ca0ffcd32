/*
 * Tests text output. The modes as the tests use them are 1 paste, 2 forward and 3 both. Pasting
 * means putting the text on the clipboard, pressing Ctrl+V and putting the earlier clipboard back.
 * Forwarding sends the raw frame on. Sound beeps, and history is recorded and saved. Also covered
 * are trimUnicodeSpace, delHistory and pressPaste. Each test builds a FakeOutput from
 * settingsWith, so clipboard calls, keystrokes, sleeps, forwards and saves can be checked.
 */
#include <gtest/gtest.h>

#include "output/beep.h"
#include "output/text_output.h"
#include "tests/output/fakes.h"

namespace quillo {
namespace {

using namespace std::chrono_literals;
using platform::Key;
using testing::FakeClipboard;
using testing::FakeOutput;

// Trim, keep-on-clipboard and sound are off by default, and the history limit is 9.
Settings settingsWith(int64_t mode, bool trim = false, bool keep = false, bool sound = false, int64_t limit = 9) {
  Settings s;
  s.OutputMode = mode;
  s.IsTrimKeyStroke = trim;
  s.IsCopyToClipboard = keep;
  s.IsSoundEffect = sound;
  s.HistoryLimit = limit;
  return s;
}

struct TrimCase {
  std::string in, out;
};

TEST(TrimUnicodeSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // No-break space, ideographic space, em space, line separator, NEL and medium mathematical space
  // all count as white space. Zero-width space does not.
  const TrimCase cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x\n", "x"},
      {"\u00a0\u3000文字\u3000\u00a0", "文字"},
      {"\u2003\u2028\u0085y\u205f", "y"},
      {" \n \r\n\t", ""},
      {"", ""},
      {"\u200bz", "\u200bz"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.out) << c.in;
}

TEST(PasteText, PastesWithCtrlVAndPutsTheEarlierClipboardBack) {
  FakeOutput out(settingsWith(1));
  out.clipboard->content = {{{"image/png", "PNGDATA", ""}, {"text/html", "<b>x</b>", ""}}};
  const auto before = out.clipboard->content.formats;

  pasteText("hello", FrameType::Text, R"({"TEXT":"hello","S":1})");

  // The 200 ms pause belongs to putting the clipboard back: the keep-on-clipboard test, which
  // skips that step, records only 100 ms.
  EXPECT_EQ(out.clipboard->calls, (std::vector<std::string>{"Snapshot", "SetString:hello", "Restore"}));
  ASSERT_EQ(out.keys->events.size(), 4u);
  const std::pair<Key, bool> expected[] = {{Key::Control, true}, {Key::V, true}, {Key::Control, false}, {Key::V, false}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out.keys->events[i].key, expected[i].first) << i;
    EXPECT_EQ(out.keys->events[i].down, expected[i].second) << i;
  }
  EXPECT_EQ(out.sleeps, (std::vector<std::chrono::milliseconds>{100ms, 200ms}));
  ASSERT_EQ(out.clipboard->content.formats.size(), before.size());
  // Every earlier format comes back, not only text.
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(out.clipboard->content.formats[i].data, before[i].data);
  EXPECT_TRUE(out.forwarded.empty());
  // Pasting also records history and saves it once.
  EXPECT_EQ(out.history(), std::vector<std::string>{"hello"});
  EXPECT_EQ(out.saves, 1);
}

TEST(PasteText, FallsBackToTheEarlierTextWhenNoSnapshotCanBeTaken) {
  struct Case {
    bool readFails;
    std::string expectRestored;
  };
  // When no snapshot can be taken, the earlier text is read with GetString and set back
  // afterwards. If that read fails too, an empty string is set back.
  for (const Case& c : {Case{false, "earlier"}, Case{true, ""}}) {
    FakeOutput out(settingsWith(1));
    out.clipboard->content = FakeClipboard::text("earlier");
    out.clipboard->snapshotFails = true;
    out.clipboard->readFails = c.readFails;
    pasteText("new", FrameType::Text, "{}");
    EXPECT_EQ(out.clipboard->calls,
              (std::vector<std::string>{"Snapshot", "GetString", "SetString:new", "SetString:" + c.expectRestored}));
  }
}

TEST(PasteText, CopyToClipboardKeepsTheText) {
  FakeOutput out(settingsWith(1, false, true));
  out.clipboard->content = FakeClipboard::text("earlier");
  pasteText("kept", FrameType::Text, "{}");
  EXPECT_EQ(out.clipboard->content.formats[0].data, "kept");
  // Keeping the text skips the restore and its 200 ms pause.
  EXPECT_EQ(out.sleeps, (std::vector<std::chrono::milliseconds>{100ms}));
  EXPECT_EQ(out.keys->events.size(), 4u);
}

TEST(PasteText, ForwardOnlyPastesNothingAndPlaysNothingButKeepsHistory) {
  FakeOutput out(settingsWith(2, false, false, true));
  // Mode 2 forwards the original frame type and bytes unchanged, and plays nothing even with sound
  // on.
  pasteText("fwd", FrameType::Binary, "\x01\x02raw");
  waitBeeps();
  EXPECT_TRUE(out.clipboard->calls.empty());
  EXPECT_TRUE(out.keys->events.empty());
  EXPECT_EQ(out.tone->opens, 0);
  ASSERT_EQ(out.forwarded.size(), 1u);
  EXPECT_EQ(out.forwarded[0].first, FrameType::Binary);
  EXPECT_EQ(out.forwarded[0].second, "\x01\x02raw");
  EXPECT_EQ(out.history(), std::vector<std::string>{"fwd"});
  EXPECT_EQ(out.saves, 1);
}

TEST(PasteText, BothModesPasteAndForwardAndBeep) {
  FakeOutput out(settingsWith(3, false, false, true));
  pasteText("both", FrameType::Text, "frame");
  waitBeeps();
  EXPECT_EQ(out.keys->events.size(), 4u);
  EXPECT_EQ(out.forwarded.size(), 1u);
  // Mode 3 with sound opens the device once and plays one tone.
  EXPECT_EQ(out.tone->opens, 1);
  EXPECT_EQ(out.tone->played.size(), 1u);
}

TEST(PasteText, SoundOffNeverOpensTheDevice) {
  FakeOutput out(settingsWith(1));
  pasteText("quiet", FrameType::Text, "{}");
  waitBeeps();
  EXPECT_EQ(out.tone->opens, 0);
  EXPECT_FALSE(gIsOpenSoundDevice);
}

TEST(PasteText, TrimmedToNothingOutputsNothing) {
  FakeOutput out(settingsWith(3, true));
  info.Write([](InfoFields& f) { f.History = std::vector<std::string>{"old"}; });
  // Text that trims to nothing, or is empty to begin with, outputs nothing, leaves history alone
  // and saves nothing.
  for (const char* text : {" \n\t\r\n ", "\u3000\u00a0", ""}) pasteText(text, FrameType::Text, "{}");
  EXPECT_TRUE(out.clipboard->calls.empty());
  EXPECT_TRUE(out.forwarded.empty());
  EXPECT_EQ(out.history(), std::vector<std::string>{"old"});
  EXPECT_EQ(out.saves, 0);
}

TEST(PasteText, TrimsBeforeOutput) {
  FakeOutput out(settingsWith(1, true, true));
  pasteText("\u3000 hi \n", FrameType::Text, "{}");
  EXPECT_EQ(out.clipboard->content.formats[0].data, "hi");
  EXPECT_EQ(out.history(), std::vector<std::string>{"hi"});
}

TEST(PasteText, HistoryIsNewestFirstWithoutDuplicatesAndCut) {
  struct Case {
    int64_t limit;
    std::vector<std::string> texts;
    std::vector<std::string> history;
  };
  // Trace: with limit 9, a, b, a moves a back to the front, giving a, b. With limit 2, a, b, c
  // keeps c, b. A limit of zero or below keeps nothing, yet every paste still saves.
  const Case cases[] = {
      {9, {"a", "b", "a"}, {"a", "b"}},
      {2, {"a", "b", "c"}, {"c", "b"}},
      {0, {"a", "b"}, {}},
      {-1, {"a"}, {}},
  };
  for (const auto& c : cases) {
    FakeOutput out(settingsWith(2, false, false, false, c.limit));
    for (const auto& t : c.texts) pasteText(t, FrameType::Text, "{}");
    EXPECT_EQ(out.history(), c.history) << c.limit;
    EXPECT_EQ(out.saves, static_cast<int>(c.texts.size())) << c.limit;
  }
}

TEST(DelHistory, RemovesTheFirstEqualEntryOnly) {
  FakeOutput out;
  info.Write([](InfoFields& f) { f.History = std::vector<std::string>{"x", "y", "x", "z"}; });
  // Only an exact match is removed, and only the first one. The result tells whether anything was
  // removed, nothing is saved, and an unset History gives false.
  EXPECT_TRUE(delHistory("x"));
  EXPECT_EQ(out.history(), (std::vector<std::string>{"y", "x", "z"}));
  EXPECT_FALSE(delHistory("X"));
  EXPECT_FALSE(delHistory("x "));
  EXPECT_EQ(out.saves, 0);
  info.Write([](InfoFields& f) { f.History.reset(); });
  EXPECT_FALSE(delHistory("y"));
}

TEST(PressPaste, ImageFormKeepsTheClipboard) {
  FakeOutput out(settingsWith(1));
  // The image form presses paste with no clipboard work and a single 100 ms pause.
  pressPaste(true, std::string());
  EXPECT_EQ(out.sleeps, (std::vector<std::chrono::milliseconds>{100ms}));
  EXPECT_TRUE(out.clipboard->calls.empty());
  EXPECT_EQ(out.keys->events.size(), 4u);
}

}  // namespace
}  // namespace quillo
