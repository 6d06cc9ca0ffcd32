#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillo {

// Pixels as a PNG stores them: rows top to bottom, samples in the order of the
// colour type, 16-bit samples in host byte order.
struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t colorType = 6;  // 0 grey, 2 RGB, 6 RGBA
  uint8_t bitDepth = 8;   // 8 or 16
  std::vector<uint8_t> pixels;
};

// Decodes a PNG. Palettes, low bit depths, grey with alpha and transparency
// chunks become RGBA; 16-bit images stay 16-bit. Images of more than maxPixels
// pixels are refused before any pixel memory is taken.
Result<PngImage> decodePng(std::string_view bytes, uint64_t maxPixels);
// zlib's run-length strategy and PNG's "up" row filter.
inline constexpr int kZlibRle = 3;
inline constexpr int kPngFilterUp = 0x20;

struct PngEncoding {
  int level = -1;          // zlib's: -1 its default, 0 to 9
  int strategy = 0;        // zlib's Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, ...
  int filters = 0xF8;      // row filters to choose from (PNG's five by default)
};

// A fresh PNG of the image.
Result<std::string> encodePng(const PngImage& image, const PngEncoding& how);
inline Result<std::string> encodePng(const PngImage& image, int level) {
  return encodePng(image, PngEncoding{level});
}

}  // namespace quillo
