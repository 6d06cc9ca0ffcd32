#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "output/output.h"
#include "platform/clipboard.h"
#include "state/info.h"

namespace quillo {

// What the clipboard held before a paste, to be put back afterwards: every
// format when they could be taken, else only the text.
struct EarlierClipboard {
  std::optional<platform::ClipboardSnapshot> snapshot;
  std::string text;
};

// Outputs one received text: paste and/or forward, then history and save.
void pasteText(const std::string& text, FrameType frameType, std::string_view frame);
// The simulated paste: 100 ms, Ctrl+V, and unless keep, 200 ms and the earlier clipboard back.
void pressPaste(bool keep, const EarlierClipboard& earlier);
void pressPaste(bool keep, const std::string& earlierText);
// Removes the first history entry equal to text; true when one was removed. Does not save.
bool delHistory(const std::string& text);
// The same on fields already locked by the caller.
bool delHistory(InfoFields& fields, const std::string& text);

// Leading and trailing Unicode white space removed (U+00A0 and U+3000 included).
std::string trimUnicodeSpace(std::string_view text);

}  // namespace quillo
