/*
 * Wraps libspng to decode a PNG buffer into raw pixels and to encode raw pixels back into an
 * in-memory PNG. The decoder produces one of four pixel layouts, and the encoder writes a header
 * that repeats the layout's colour type and bit depth. A unique_ptr frees the library context on
 * every return path.
 */
#include "output/png_codec.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace quillo {
namespace {

using Ctx = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

Error spngError(const char* step, int rc) { return Error(std::string(step) + ": " + spng_strerror(rc)); }

}  // namespace

Result<PngImage> decodePng(std::string_view bytes, uint64_t maxPixels) {
  Ctx ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) return {{}, Error("png: out of memory")};
  // Ancillary chunks cannot make us hold more than this.
  spng_set_chunk_limits(ctx.get(), 16u << 20, 64u << 20);
  int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  if (rc) return {{}, spngError("png", rc)};
  spng_ihdr ihdr{};
  rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc) return {{}, spngError("png", rc)};
  // The check uses the header alone, before any pixel memory is allocated. The product is taken in
  // 64 bits, so two 32-bit dimensions cannot overflow it. A 70000x70000 picture has 4.9e9 pixels
  // and is refused under the default limit of 100 million.
  const uint64_t pixels = uint64_t(ihdr.width) * ihdr.height;
  if (pixels > maxPixels) {
    return {{}, Error("png: image too large: " + std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height) +
                      " pixels")};
  }
  spng_trns trns{};
  const bool hasTrns = spng_get_trns(ctx.get(), &trns) == 0;

  PngImage img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  int fmt;
  int flags = 0;
  // A 16-bit image becomes RGBA16. An 8-bit gray or RGB image without a tRNS chunk keeps its
  // channels. Everything else (palette, alpha types, lower bit depths, or any tRNS chunk) becomes
  // RGBA8, with tRNS applied as alpha.
  if (ihdr.bit_depth == 16) {
    fmt = SPNG_FMT_RGBA16;
    img.colorType = 6;
    img.bitDepth = 16;
    flags = SPNG_DECODE_TRNS;
  } else if (ihdr.bit_depth == 8 && ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !hasTrns) {
    fmt = SPNG_FMT_G8;
    img.colorType = 0;
  } else if (ihdr.bit_depth == 8 && ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR && !hasTrns) {
    fmt = SPNG_FMT_RGB8;
    img.colorType = 2;
  } else {
    fmt = SPNG_FMT_RGBA8;
    img.colorType = 6;
    flags = SPNG_DECODE_TRNS;
  }
  size_t size = 0;
  // The library reports the exact size for the chosen format, so the buffer matches what decoding
  // writes.
  rc = spng_decoded_image_size(ctx.get(), fmt, &size);
  if (rc) return {{}, spngError("png", rc)};
  img.pixels.resize(size);
  rc = spng_decode_image(ctx.get(), img.pixels.data(), size, fmt, flags);
  if (rc) return {{}, spngError("png", rc)};
  return {std::move(img), {}};
}

Result<std::string> encodePng(const PngImage& image, const PngEncoding& how) {
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  if (!ctx) return {{}, Error("png: out of memory")};
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, how.level);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, how.strategy);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, how.filters);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = image.bitDepth;
  ihdr.color_type = image.colorType;
  int rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc) return {{}, spngError("png encode", rc)};
  // SPNG_FMT_PNG takes the pixels in the layout the header declares, so colorType and bitDepth
  // must describe the buffer exactly.
  rc = spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc) return {{}, spngError("png encode", rc)};
  size_t len = 0;
  int err = 0;
  // The library allocates the output buffer. The unique_ptr releases it with std::free after it
  // has been copied into the string, including on the error path.
  std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(ctx.get(), &len, &err), &std::free);
  if (!buf || err) return {{}, spngError("png encode", err)};
  return {std::string(static_cast<const char*>(buf.get()), len), {}};
}

}  // namespace quillo
