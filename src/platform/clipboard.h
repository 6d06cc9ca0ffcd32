#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace quillo::platform {

// One format of a clipboard content: the format's name (a MIME type or an
// X target name) and its bytes.
struct ClipboardFormat {
  std::string name;
  std::string data;
  // How the owner labelled the bytes, when that differs from the name
  // (X11 property types such as UTF8_STRING).
  std::string type;
};

// Everything an earlier clipboard owner offered, so that it can be put back
// as it was. An empty list means the clipboard held nothing.
struct ClipboardSnapshot {
  std::vector<ClipboardFormat> formats;
};

// The system clipboard. Every operation may block for a while (up to about a
// second when another program holds the clipboard) and fails with an error
// value, never by stopping the program.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard text; an error when there is none or it cannot be read.
  // At most kMaxTextUnits UTF-16 units are returned.
  virtual Result<std::string> GetString() = 0;
  // Replaces the clipboard content with the text. The empty text leaves an
  // empty text; a text holding a zero character fails.
  virtual Error SetString(const std::string& text) = 0;
  // Replaces the clipboard content with a list of files.
  virtual Error SetFiles(const std::vector<std::string>& paths) = 0;
  // Takes every format the current owner offers, at most maxBytes in all;
  // fails when there is more or a format cannot be read.
  virtual Result<ClipboardSnapshot> Snapshot(size_t maxBytes) = 0;
  // Makes the clipboard offer exactly what the snapshot holds.
  virtual Error Restore(const ClipboardSnapshot& snapshot) = 0;
};

// The desktop's clipboard. It connects on first use, so creating it costs
// nothing in processes that never touch the clipboard.
std::shared_ptr<Clipboard> makeSystemClipboard();

// Longest text read from the clipboard, in UTF-16 units.
inline constexpr size_t kMaxTextUnits = 1048576;
// How long an operation keeps trying while the clipboard cannot be had.
inline constexpr std::chrono::milliseconds kClipboardRetryWindow{1000};

}  // namespace quillo::platform
