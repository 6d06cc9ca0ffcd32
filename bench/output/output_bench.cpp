// Desktop output figures, run by hand:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_BUILD_BENCH=ON
//   cmake --build build-bench --target output_bench
//   xvfb-run -a -s -noreset build-bench/bench/output/output_bench
//
// Figures from a hand run on the 2-core development VM (2026-12-15):
//   pasteText -> Ctrl+V injected, fixed waits left out: p50 344 us, p99 574 us, max 2.8 ms
//   12-megapixel photo (4000 x 3000, noisy) from data URL to file, as the program does it:
//     872 ms (libspng, zlib level 1, run-length matching, "up" filter; file 20.7 MB)
//   the same settings with libpng: 1,019 ms; level 1 with adaptive filters: libspng 1,645 ms,
//     libpng 1,548 ms; level 6 with adaptive filters: libspng 2,437 ms, libpng 2,373 ms
//   Simplified -> Traditional on 10 MB of mixed text: 319 MB/s
#include <benchmark/benchmark.h>

#include <png.h>
#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "common/base64.h"
#include "output/chinese.h"
#include "output/image_output.h"
#include "output/output.h"
#include "output/png_codec.h"
#include "output/text_output.h"
#include "platform/linux/x11_clipboard.h"

namespace quillo {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Paste latency: pasteText called -> Ctrl+V injected, without the fixed 100 ms wait.

class TimedKeys : public platform::KeyInjector {
 public:
  explicit TimedKeys(std::shared_ptr<platform::KeyInjector> real) : real_(std::move(real)) {}
  Error SendKeys(const std::vector<platform::KeyEvent>& e) override {
    Error err = real_->SendKeys(e);
    injectedAt = Clock::now();
    return err;
  }
  Clock::time_point injectedAt;

 private:
  std::shared_ptr<platform::KeyInjector> real_;
};

void BM_PasteTextToCtrlV(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (run under xvfb-run)");
    return;
  }
  auto mine = std::make_shared<platform::X11Clipboard>();
  auto peer = std::make_shared<platform::X11Clipboard>();  // the application that held the clipboard
  auto keys = std::make_shared<TimedKeys>(platform::makeSystemKeyInjector());
  OutputDeps d = defaultOutputDeps();
  d.clipboard = mine;
  d.keys = keys;
  d.sleep = [](std::chrono::milliseconds) {};  // the fixed waits are not what is measured
  d.saveConfig = [] { return Error(); };
  outputDeps() = d;
  info.Write([](InfoFields& f) {
    static_cast<Settings&>(f) = Settings{};
    f.OutputMode = 1;
    f.IsSoundEffect = false;
  });
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    (void)peer->SetString("what the user had copied");
    state.ResumeTiming();
    const auto start = Clock::now();
    pasteText("text from the phone", FrameType::Text, "{}");
    micros.push_back(std::chrono::duration<double, std::micro>(keys->injectedAt - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["max_us"] = micros.back();
  }
  outputDeps() = defaultOutputDeps();
}
BENCHMARK(BM_PasteTextToCtrlV)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// ---- A 12-megapixel phone photo as a PNG data URL.

// Photo-like content: smooth light and colour with sensor noise, so that it
// compresses about as badly as a real photo.
PngImage photo(uint32_t w, uint32_t h) {
  PngImage img;
  img.width = w;
  img.height = h;
  img.colorType = 2;
  img.pixels.resize(size_t(w) * h * 3);
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0, 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double base = 128 + 60 * std::sin(x / 300.0) * std::cos(y / 200.0);
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 3];
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<uint8_t>(std::clamp(base + 25 * c * std::sin((x + y) / 500.0) + noise(rng), 0.0, 255.0));
      }
    }
  }
  return img;
}

const std::string& photoDataUrl() {
  static const std::string url = [] {
    auto png = encodePng(photo(4000, 3000), 6);
    return "data:image/png;base64," + base64Encode(png.value);
  }();
  return url;
}

// libpng, for comparison: the same steps with the other library.
struct Reader {
  const std::string* data;
  size_t at = 0;
};

std::string libpngRoundTrip(const std::string& bytes, const PngEncoding& how) {
  png_structp rd = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop ri = png_create_info_struct(rd);
  Reader reader{&bytes};
  png_set_read_fn(rd, &reader, [](png_structp p, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    std::memcpy(out, r->data->data() + r->at, n);
    r->at += n;
  });
  png_read_info(rd, ri);
  const png_uint_32 w = png_get_image_width(rd, ri), h = png_get_image_height(rd, ri);
  png_set_expand(rd);
  png_set_strip_16(rd);
  png_read_update_info(rd, ri);
  const int channels = png_get_channels(rd, ri);
  std::vector<uint8_t> pixels(size_t(w) * h * channels);
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = &pixels[size_t(y) * w * channels];
  png_read_image(rd, rows.data());
  png_destroy_read_struct(&rd, &ri, nullptr);

  std::string out;
  png_structp wr = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop wi = png_create_info_struct(wr);
  png_set_write_fn(
      wr, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  png_set_compression_level(wr, how.level);
  png_set_compression_strategy(wr, how.strategy);
  png_set_filter(wr, PNG_FILTER_TYPE_BASE, how.filters);
  png_set_IHDR(wr, wi, w, h, 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(wr, wi);
  png_write_image(wr, rows.data());
  png_write_end(wr, nullptr);
  png_destroy_write_struct(&wr, &wi);
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The product path: PngStrToFile (base64, decode, re-encode, write) with libspng.
void BM_PhotoToFile_spng_product(benchmark::State& state) {
  const std::string& url = photoDataUrl();
  const std::string path = "/tmp/quillo-bench-photo.png";
  size_t size = 0;
  for (auto _ : state) {
    auto r = cb.PngStrToFile(path, url);
    if (!r.ok()) state.SkipWithError(r.err.message().c_str());
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  size = static_cast<size_t>(in.tellg());
  state.counters["file_MB"] = size / 1e6;
  ::unlink(path.c_str());
}
BENCHMARK(BM_PhotoToFile_spng_product)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PhotoToFile(benchmark::State& state, bool spng) {
  const std::string& url = photoDataUrl();
  const PngEncoding how{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                        static_cast<int>(state.range(2))};
  const std::string path = "/tmp/quillo-bench-photo.png";
  size_t size = 0;
  for (auto _ : state) {
    auto bytes = base64Decode(url.substr(url.find(',') + 1));
    std::string png;
    if (spng) {
      auto img = decodePng(*bytes, 100'000'000);
      png = encodePng(img.value, how).value;
    } else {
      png = libpngRoundTrip(*bytes, how);
    }
    writeFile(path, png);
    size = png.size();
  }
  // The output must be a valid PNG of the same picture.
  std::ifstream in(path, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  auto check = decodePng(written, 100'000'000);
  if (!check.ok() || check.value.width != 4000) state.SkipWithError("output is not a valid PNG");
  state.counters["file_MB"] = size / 1e6;
  ::unlink(path.c_str());
}
// Arguments: zlib level, strategy (0 default, 3 RLE), row filters (248 all five, 32 up).
#define PHOTO_ARGS Args({1, 3, 32})->Args({1, 0, 248})->Args({6, 0, 248})->Unit(benchmark::kMillisecond)->Iterations(2)
BENCHMARK_CAPTURE(BM_PhotoToFile, spng, true)->PHOTO_ARGS;
BENCHMARK_CAPTURE(BM_PhotoToFile, libpng, false)->PHOTO_ARGS;

// Where the time of one photo goes.
void BM_PhotoStep(benchmark::State& state) {
  const std::string& url = photoDataUrl();
  const auto bytes = base64Decode(url.substr(url.find(',') + 1));
  const auto img = decodePng(*bytes, 100'000'000);
  const int step = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (step == 0) benchmark::DoNotOptimize(base64Decode(url.substr(url.find(',') + 1)));
    if (step == 1) benchmark::DoNotOptimize(decodePng(*bytes, 100'000'000));
    if (step >= 2) benchmark::DoNotOptimize(encodePng(img.value, step - 2));
  }
  state.SetLabel(step == 0 ? "base64" : step == 1 ? "png decode" : "png encode level " + std::to_string(step - 2));
}
BENCHMARK(BM_PhotoStep)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(2);

// Encoding choices at the fast levels: zlib level, strategy (0 default, 3 RLE), row filters.
void BM_PhotoEncode(benchmark::State& state) {
  const std::string& url = photoDataUrl();
  const auto img = decodePng(*base64Decode(url.substr(url.find(',') + 1)), 100'000'000);
  const PngEncoding how{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                        static_cast<int>(state.range(2))};
  size_t size = 0;
  for (auto _ : state) size = encodePng(img.value, how).value.size();
  state.counters["file_MB"] = size / 1e6;
}
BENCHMARK(BM_PhotoEncode)
    ->ArgsProduct({{1}, {0, 3}, {SPNG_FILTER_CHOICE_ALL, SPNG_FILTER_CHOICE_NONE, SPNG_FILTER_CHOICE_SUB,
                                  SPNG_FILTER_CHOICE_UP, SPNG_FILTER_CHOICE_PAETH}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- Chinese conversion of 10 MB of mixed text.

void BM_ChineseSimpToTrad(benchmark::State& state) {
  const std::string chunk = "简体中文转换测试：发后干里历复，万与丑云当团签。Mixed text 123, abc; ";
  std::string text;
  while (text.size() < 10'000'000) text += chunk;
  for (auto _ : state) benchmark::DoNotOptimize(chinese::SimpToTrad(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ChineseSimpToTrad)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillo

BENCHMARK_MAIN();
