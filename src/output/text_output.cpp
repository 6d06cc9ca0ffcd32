/*
 * Turns one received text into output: it may trim it, paste it into the focused application
 * through the clipboard and a simulated Ctrl+V, forward the raw frame, and then record it at the
 * head of the history and save. The earlier clipboard content is taken before the text is set, and
 * pressPaste puts it back after a delay unless the text is meant to stay on the clipboard. History
 * edits run inside info.Write, so removing an old copy and inserting the new one happen as one
 * locked step.
 */
#include "output/text_output.h"

#include <algorithm>

#include "output/beep.h"
#include "platform/utf.h"

namespace quillo {
namespace {

using namespace std::chrono_literals;

// True for the Unicode white-space characters: tab through carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// decodeUtf8At advances i past one code point, so both loops step by whole characters. begin is
// the byte offset of the first non-space character and stays at size() when there is none, which
// gives an empty result. end is the offset just past the last non-space character. For example,
// with "  ab" followed by U+3000, begin is 2 and end is 4, giving "ab".
std::string trimUnicodeSpace(std::string_view text) {
  size_t begin = text.size();
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    if (!isUnicodeSpace(platform::decodeUtf8At(text, i))) {
      begin = at;
      break;
    }
  }
  size_t end = begin;
  i = begin;
  while (i < text.size()) {
    if (!isUnicodeSpace(platform::decodeUtf8At(text, i))) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

// An absent history list counts as nothing removed. Only the first equal entry goes, so any later
// duplicates remain.
bool delHistory(InfoFields& fields, const std::string& text) {
  if (!fields.History) return false;
  auto& list = *fields.History;
  auto it = std::find(list.begin(), list.end(), text);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Takes the info lock through Write and passes on the inner result.
bool delHistory(const std::string& text) {
  return info.Write([&](InfoFields& f) { return delHistory(f, text); });
}

// Sends Ctrl down, V down, Ctrl up, V up, and ignores any failure. The 200 ms wait gives the
// target application time to read the pasted text before the clipboard is replaced again.
void pressPaste(bool keep, const EarlierClipboard& earlier) {
  OutputDeps& d = outputDeps();
  d.sleep(100ms);
  if (d.keys) {
    using platform::Key;
    (void)d.keys->SendKeys({{Key::Control, true}, {Key::V, true}, {Key::Control, false}, {Key::V, false}});
  }
  if (keep) return;
  d.sleep(200ms);
  if (!d.clipboard) return;
  // A full snapshot is restored when one was taken. Otherwise only the text is restored, and that
  // text is empty when neither read worked.
  if (earlier.snapshot) {
    (void)d.clipboard->Restore(*earlier.snapshot);
  } else {
    (void)d.clipboard->SetString(earlier.text);
  }
}

// For callers that only kept the earlier text.
void pressPaste(bool keep, const std::string& earlierText) { pressPaste(keep, EarlierClipboard{std::nullopt, earlierText}); }

void pasteText(const std::string& received, FrameType frameType, std::string_view frame) {
  if (received.empty()) return;
  const Settings s = info.settings();
  // Trimming can make a text of only white space empty. Such a text is neither pasted nor added to
  // the history.
  std::string text = s.IsTrimKeyStroke ? trimUnicodeSpace(received) : received;
  if (text.empty()) return;

  OutputDeps& d = outputDeps();
  // Bit 1 selects pasting and bit 2 selects forwarding. Both may be set.
  if (s.OutputMode & 1) {
    EarlierClipboard earlier;
    // The earlier content is read only when it will be put back, which is when the text is not
    // meant to stay on the clipboard. It must be read before SetString replaces it.
    if (d.clipboard && !s.IsCopyToClipboard) {
      // Every format when possible, so a picture or a file list comes back too.
      auto snap = d.clipboard->Snapshot(d.snapshotLimit);
      if (snap.ok()) {
        earlier.snapshot = std::move(snap.value);
      } else {
        auto got = d.clipboard->GetString();
        if (got.ok()) earlier.text = std::move(got.value);
      }
    }
    if (d.clipboard) (void)d.clipboard->SetString(text);
    if (s.IsSoundEffect) PlayBeep(true);
    pressPaste(s.IsCopyToClipboard, earlier);
  }
  if ((s.OutputMode & 2) && d.forwardToOutput) d.forwardToOutput(frameType, frame);

  // Any equal entry is removed first, so each text appears once and moves to the front. A negative
  // limit counts as 0 and empties the list. With limit 3 and [a,b,c], pasting b gives [b,a,c], and
  // pasting d then gives [d,b,a].
  info.Write([&](InfoFields& f) {
    delHistory(f, text);
    auto& list = f.History ? *f.History : f.History.emplace();
    list.insert(list.begin(), text);
    const size_t limit = static_cast<size_t>(std::max<int64_t>(0, f.HistoryLimit));
    if (list.size() > limit) list.resize(limit);
  });
  // Saving runs after Write has returned, outside the lock.
  if (d.saveConfig) (void)d.saveConfig();
}

}  // namespace quillo
