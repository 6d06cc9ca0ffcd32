/*
 * Turns a PNG data URL into a file on disk and puts that file on the clipboard. pasteImage hands
 * each picture to a strand on the blocking pool. There imagePasteTask decodes the picture,
 * re-encodes it with fixed settings and writes it, places the file on the clipboard and presses
 * paste. For temporary files it then deletes the file the previous picture used. The Clipboard
 * object records the current and previous file names under a mutex, so deletion lags one picture
 * behind.
 */
#include "output/image_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/base64.h"
#include "common/log.h"
#include "common/runtime.h"
#include "output/beep.h"
#include "output/png_codec.h"
#include "output/text_output.h"
#include "state/info.h"

namespace quillo {

Clipboard cb;

namespace {

// How the file is re-encoded. Measured on a 12-megapixel photo: zlib level 1
// with run-length matching over "up"-filtered rows is over twice as fast as
// level 1 with adaptive filters, and its file is smaller too.
constexpr PngEncoding kImageEncoding{1, kZlibRle, kPngFilterUp};

Error writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Unlike the logger's write loop, this one reports a failed write to the caller as an error
      // built from errno.
      return errnoError(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// A new "ql<number>.png" in dir that did not exist before.
Result<std::pair<std::string, int>> createTempImage(const std::string& dir) {
  // Each attempt draws a fresh random number. A name collision (EEXIST) tries again, any other
  // open error ends the search at once, and 10000 collisions end it with an error.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // The name need not be secret: the directory is private and the file is created exclusively.
    const uint32_t n = std::random_device{}();
    std::string path = dir + "/ql" + std::to_string(n) + ".png";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {{path, fd}, {}};
    if (errno != EEXIST) return {{}, Error("open " + path + ": " + std::strerror(errno), std::error_code(errno, std::generic_category()))};
  }
  return {{}, Error("cannot create a temporary image file in " + dir)};
}

using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

Strand& imageStrand() {
  // A strand over the blocking pool runs its handlers one at a time and in posting order, while
  // other pool work goes on alongside.
  static Strand strand = boost::asio::make_strand(runtime().blocking().get_executor());
  return strand;
}

}  // namespace

std::string imageTimeStamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Integer division truncates toward zero, so a negative time with a fraction needs one second
  // less: -1500 ms gives second -2 and millisecond 500.
  if (ms < 0 && ms % 1000) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return out;
}

Result<std::string> Clipboard::PngStrToFile(const std::string& fileName, std::string_view dataUrl) {
  const size_t at = dataUrl.find(kPngDataUrlPrefix);
  // The prefix may appear anywhere in the string, and everything after it is taken as base64.
  if (at == std::string_view::npos) return {fileName, Error("invalid format")};

  auto bytes = base64Decode(dataUrl.substr(at + kPngDataUrlPrefix.size()));
  if (!bytes) {
    Error err("illegal base64 data");
    Log("PngStrToFile", err.message());
    return {fileName, err};
  }
  // Because the picture is decoded and re-encoded, only a valid PNG within the pixel limit is
  // written; the received bytes are never saved as they are.
  auto image = decodePng(*bytes, outputDeps().maxImagePixels);
  if (!image.ok()) {
    Log("PngStrToFile", image.err.message());
    return {fileName, image.err};
  }
  auto png = encodePng(image.value, kImageEncoding);
  if (!png.ok()) {
    Log("PngStrToFile", png.err.message());
    return {fileName, png.err};
  }

  std::string path = fileName;
  int fd = -1;
  // Without a name, a new file is created exclusively in the temporary directory; a given name is
  // created or truncated.
  if (path.empty()) {
    auto dir = outputDeps().tempDir ? outputDeps().tempDir() : Result<std::string>{{}, Error("no temporary directory")};
    if (!dir.ok()) {
      Log("PngStrToFile", dir.err.message());
      return {"", dir.err};
    }
    auto created = createTempImage(dir.value);
    if (!created.ok()) {
      Log("PngStrToFile", created.err.message());
      return {"", created.err};
    }
    path = created.value.first;
    fd = created.value.second;
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      Error err("open " + path + ": " + std::strerror(errno), std::error_code(errno, std::generic_category()));
      Log("PngStrToFile", err.message());
      return {path, err};
    }
  }
  Error err = writeAll(fd, png.value);
  // A close error is reported only when the write succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && !err) err = errnoError(errno);
  if (err) {
    Log("PngStrToFile", err.message());
    return {path, err};
  }
  return {path, {}};
}

Error Clipboard::ImageToClipboard(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // The old current file moves to prev before the clipboard is set, even when setting it then
    // fails.
    prevImageFile_ = currImageFile_;
    currImageFile_ = path;
  }
  auto clip = outputDeps().clipboard;
  if (!clip) return Error("no clipboard");
  return clip->SetFiles({path});
}

void Clipboard::DeletePrevImageFile() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    // The swap empties the record under the lock, so each recorded file is unlinked at most once
    // and the unlink runs outside the lock.
    path.swap(prevImageFile_);
  }
  if (!path.empty()) ::unlink(path.c_str());
}

void Clipboard::DeleteCurrImageFile() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    path.swap(currImageFile_);
  }
  if (!path.empty()) ::unlink(path.c_str());
}

std::string Clipboard::currImageFile() const {
  std::lock_guard lock(mu_);
  return currImageFile_;
}

std::string Clipboard::prevImageFile() const {
  std::lock_guard lock(mu_);
  return prevImageFile_;
}

void imagePasteTask(const std::string& dataUrl) {
  const Settings s = info.settings();
  if (s.IsSoundEffect) PlayBeep(true);
  std::string name;
  if (!s.ImgPath.empty()) {
    auto now = outputDeps().now ? outputDeps().now() : std::chrono::system_clock::now();
    // ImgPath is used as a plain prefix, so it must end in a separator to name a directory.
    name = s.ImgPath + imageTimeStamp(now) + ".png";
  }
  auto written = cb.PngStrToFile(name, dataUrl);
  // On failure nothing is pasted; PngStrToFile has already logged the error.
  if (!written.ok()) return;
  (void)cb.ImageToClipboard(written.value);
  pressPaste(true, std::string());
  // Only temporary files are deleted, and only the previous one; the current file stays while it
  // is on the clipboard.
  if (s.ImgPath.empty()) cb.DeletePrevImageFile();
}

void pasteImage(std::string dataUrl, FrameType frameType, std::string_view frame) {
  if (dataUrl.empty()) return;
  const int64_t mode = info.Read([](const InfoFields& f) { return f.OutputMode; });
  // Bit 1 of OutputMode pastes locally and bit 2 forwards the original frame; both may be set at
  // once.
  if (mode & 1) {
    // One picture at a time, in arrival order: the file on the clipboard is
    // never deleted under the paste, and no temporary file is left behind.
    boost::asio::post(imageStrand(), [url = std::move(dataUrl)] { imagePasteTask(url); });
  }
  const auto& forward = outputDeps().forwardToOutput;
  if ((mode & 2) && forward) forward(frameType, frame);
}

void waitImagePasteTasks() {
  std::promise<void> done;
  auto fut = done.get_future();
  // The strand runs in order, so this marker completes only after every picture posted before it.
  boost::asio::post(imageStrand(), [&done] { done.set_value(); });
  fut.wait();
}

}  // namespace quillo
