#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.h"

namespace quillo::platform {

// The CLIPBOARD selection of an X display. One connection and one thread of
// its own: the thread owns the selection and answers other clients' requests
// (also while an operation waits for another owner), and runs the operations
// handed to it one at a time.
class X11Clipboard : public Clipboard {
 public:
  // display: as for XOpenDisplay; empty means $DISPLAY.
  explicit X11Clipboard(std::string display = "");
  ~X11Clipboard() override;

  Result<std::string> GetString() override;
  Error SetString(const std::string& text) override;
  Error SetFiles(const std::vector<std::string>& paths) override;
  Result<ClipboardSnapshot> Snapshot(size_t maxBytes) override;
  Error Restore(const ClipboardSnapshot& snapshot) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::platform
