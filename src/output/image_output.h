#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "output/output.h"

namespace quillo {

// Bookkeeping of the image files put on the clipboard: the latest one and the
// one before it, so that a temporary file is deleted only once a newer picture
// has replaced it on the clipboard.
class Clipboard {
 public:
  // Writes the PNG of a "data:image/png;base64," URL to fileName, or to a new
  // temporary "ql*.png" file when fileName is empty. Returns the path.
  Result<std::string> PngStrToFile(const std::string& fileName, std::string_view dataUrl);
  // Puts the file on the clipboard as a one-entry file list.
  Error ImageToClipboard(const std::string& path);
  void DeletePrevImageFile();
  void DeleteCurrImageFile();

  std::string currImageFile() const;
  std::string prevImageFile() const;

 private:
  mutable std::mutex mu_;
  std::string currImageFile_;
  std::string prevImageFile_;
};

// The process's image-file record.
extern Clipboard cb;

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// Outputs one received picture: paste on the image-paste task and/or forward.
// Returns at once.
void pasteImage(std::string dataUrl, FrameType frameType, std::string_view frame);
// The image-paste task itself: pictures are pasted one at a time, in arrival order.
void imagePasteTask(const std::string& dataUrl);
// Waits until every picture handed to pasteImage so far has been dealt with.
void waitImagePasteTasks();

// "YYYYMMDD-HHMMSS.mmm" in local time.
std::string imageTimeStamp(std::chrono::system_clock::time_point t);

}  // namespace quillo
