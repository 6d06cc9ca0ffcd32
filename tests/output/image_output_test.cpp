/*
 * Tests image pasting. pasteImage takes a PNG data URL, decodes it and writes a freshly encoded
 * file, either as a temporary file or in a configured folder. It then puts the file on the
 * clipboard and presses paste, and forwards the frame, depending on OutputMode. Each test works in
 * its own mkdtemp directory and redirects outputDeps().tempDir to it. Tests call
 * waitImagePasteTasks before looking at files, because the paste work runs as separate tasks.
 * PngStrToFile's refusals and the PNG codec round trip are covered as well.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <zlib.h>

#include "common/base64.h"
#include "output/image_output.h"
#include "output/png_codec.h"
#include "tests/output/fakes.h"

namespace quillo {
namespace {

// Builds an RGBA (colour type 6) image whose bytes follow i*7+seed, so each seed gives different
// pixels.
std::string makePng(uint32_t w, uint32_t h, uint8_t seed = 0) {
  PngImage img;
  img.width = w;
  img.height = h;
  img.colorType = 6;
  img.pixels.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i * 7 + seed);
  auto png = encodePng(img, 6);
  EXPECT_TRUE(png.ok());
  return png.value;
}

std::string dataUrl(const std::string& png) { return "data:image/png;base64," + base64Encode(png); }

// A PNG whose header claims the given size; its pixel data is never reached.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
  };
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

// Returns the sorted entry names without "." and "..". The list is empty when the directory cannot
// be opened.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ImageOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillo-image-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Clears the remembered current and previous image files, so a path from an earlier test is
    // never deleted or reported here.
    cb.DeleteCurrImageFile();
    cb.DeletePrevImageFile();
  }
  void TearDown() override {
    for (auto& n : filesIn(dir_)) ::unlink((dir_ + "/" + n).c_str());
    ::rmdir(dir_.c_str());
  }
  // Must be called after FakeOutput is built, because FakeOutput's constructor overwrites
  // outputDeps() as a whole.
  void useTempDir(testing::FakeOutput&) {
    outputDeps().tempDir = [this] { return Result<std::string>{dir_, {}}; };
  }
  std::string dir_;
};

TEST_F(ImageOutput, ThreePicturesLeaveOnlyTheTemporaryFileOfTheThird) {
  Settings s;
  s.OutputMode = 1;
  testing::FakeOutput out(s);
  useTempDir(out);
  // Each new temporary picture removes the one before it, so after three pastes only the third
  // file remains and no previous file is remembered.
  for (uint8_t i = 0; i < 3; ++i) pasteImage(dataUrl(makePng(4, 3, i)), FrameType::Text, "{}");
  waitImagePasteTasks();

  const auto files = filesIn(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("ql", 0), 0u);
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".png");
  const std::string path = dir_ + "/" + files[0];
  EXPECT_EQ(cb.currImageFile(), path);
  EXPECT_EQ(cb.prevImageFile(), "");
  EXPECT_EQ(out.clipboard->calls.back(), "SetFiles:" + path);
  // Four key events per paste, times three pastes.
  EXPECT_EQ(out.keys->events.size(), 12u);
  // The file is a fresh encoding of the third picture.
  auto decoded = decodePng(readFile(path), 1000);
  ASSERT_TRUE(decoded.ok());
  auto original = decodePng(makePng(4, 3, 2), 1000);
  EXPECT_EQ(decoded.value.pixels, original.value.pixels);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // private to the user
}

TEST_F(ImageOutput, ImageFolderKeepsEveryPictureUnderItsTime) {
  Settings s;
  s.OutputMode = 1;
  s.ImgPath = dir_ + "/";
  testing::FakeOutput out(s);
  int tick = 0;
  // Each call advances tick, so two pastes get times one millisecond apart and therefore distinct
  // file names.
  outputDeps().now = [&tick] {
    // 2026-03-04 05:06:07.089 local time, one millisecond later each picture.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(89 + tick++);
  };
  pasteImage(dataUrl(makePng(2, 2)), FrameType::Text, "{}");
  pasteImage(dataUrl(makePng(2, 2)), FrameType::Text, "{}");
  waitImagePasteTasks();
  // In an image folder, files are named from the clock down to the millisecond and kept. The
  // previous-file record still points at the first picture.
  EXPECT_EQ(filesIn(dir_), (std::vector<std::string>{"20260304-050607.089.png", "20260304-050607.090.png"}));
  EXPECT_EQ(cb.prevImageFile(), dir_ + "/20260304-050607.089.png");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/20260304-050607.090.png").c_str(), &st), 0);
  // Folder files get mode 0644 minus the process umask. The lambda reads the umask by setting it
  // to 0 and then restoring the old value.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST_F(ImageOutput, RefusedPicturesChangeNothing) {
  Settings s;
  s.OutputMode = 3;
  testing::FakeOutput out(s);
  useTempDir(out);
  struct Case {
    std::string url;
    std::string error;
  };
  // The cases are a wrong MIME type, broken base64, valid base64 that is not a PNG (its message is
  // not checked), and a header that claims 20000x20000 pixels. The last one is refused by the size
  // limit before any pixel data is read.
  const Case cases[] = {
      {"data:image/jpeg;base64," + base64Encode("\xff\xd8\xff\xe0"), "invalid format"},
      {"data:image/png;base64,@@@@", "illegal base64 data"},
      {"data:image/png;base64," + base64Encode("not a png"), ""},
      {dataUrl(pngHeaderOnly(20000, 20000)), "png: image too large: 20000x20000 pixels"},
  };
  for (const auto& c : cases) {
    auto r = cb.PngStrToFile("", c.url);
    EXPECT_FALSE(r.ok()) << c.url.substr(0, 30);
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.message(), c.error);
    }
    // Each refused URL is also given to pasteImage in mode 3, which must still forward the frame.
    pasteImage(c.url, FrameType::Text, "frame");
  }
  waitImagePasteTasks();
  EXPECT_TRUE(filesIn(dir_).empty());
  EXPECT_TRUE(out.clipboard->calls.empty());
  EXPECT_TRUE(out.keys->events.empty());
  EXPECT_EQ(cb.currImageFile(), "");
  // One forwarded frame per case.
  EXPECT_EQ(out.forwarded.size(), 4u);  // forwarding does not depend on the content
}

TEST_F(ImageOutput, TextBeforeThePrefixIsAccepted) {
  testing::FakeOutput out;
  useTempDir(out);
  // Text before the data-URL prefix is skipped. An empty path means a generated name in the temp
  // folder.
  auto r = cb.PngStrToFile("", " junk " + dataUrl(makePng(1, 1)));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(filesIn(dir_).size(), 1u);
  auto named = cb.PngStrToFile(dir_ + "/named.png", dataUrl(makePng(1, 1)));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named.value, dir_ + "/named.png");
}

TEST_F(ImageOutput, ForwardOnlyWritesNoFile) {
  Settings s;
  s.OutputMode = 2;
  testing::FakeOutput out(s);
  useTempDir(out);
  pasteImage(dataUrl(makePng(2, 2)), FrameType::Binary, "bytes");
  // In mode 2 nothing is written, and the frame with an empty image string is not forwarded at
  // all.
  pasteImage("", FrameType::Binary, "empty");
  waitImagePasteTasks();
  EXPECT_TRUE(filesIn(dir_).empty());
  ASSERT_EQ(out.forwarded.size(), 1u);
  EXPECT_EQ(out.forwarded[0].second, "bytes");
}

TEST(PngCodec, RoundTripsEveryColourLayout) {
  struct Case {
    uint8_t colorType, bitDepth;
    size_t bytesPerPixel;
  };
  // Colour types 0, 2 and 6 are greyscale, RGB and RGBA in the PNG format. With 8-bit samples they
  // take 1, 3 and 4 bytes per pixel, and 16-bit RGBA takes 8.
  for (const Case c : {Case{0, 8, 1}, Case{2, 8, 3}, Case{6, 8, 4}, Case{6, 16, 8}}) {
    PngImage img;
    img.width = 5;
    img.height = 4;
    img.colorType = c.colorType;
    img.bitDepth = c.bitDepth;
    img.pixels.resize(5 * 4 * c.bytesPerPixel);
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i * 13);
    auto png = encodePng(img, 1);
    ASSERT_TRUE(png.ok());
    // The second argument of decodePng is a pixel limit, and a 5x4 image of 20 pixels passes under
    // 100.
    auto back = decodePng(png.value, 100);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value.colorType, c.colorType);
    EXPECT_EQ(back.value.bitDepth, c.bitDepth);
    EXPECT_EQ(back.value.pixels, img.pixels);
    EXPECT_FALSE(decodePng(png.value, 19).ok());  // one pixel over the limit
  }
}

}  // namespace
}  // namespace quillo
