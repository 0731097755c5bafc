// Package rebuilds from delta frames: any input is refused or decoded without touching memory
// outside the output; a frame accepted in pieces gives what libzstd's one-shot decoder gives
// for the whole frame with the same reference, and what it gives fed in one piece.
//
// Input: two bytes, the output size (little endian); one byte, where to split the frame; the
// frame. The reference is a fixed 64 KiB pattern, the one the committed seeds were made against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "src/delta.h"

using pellark::DeltaDecoder;
using pellark::fuzz::require;

namespace {

const std::vector<unsigned char>& reference() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> out(65536);
    uint32_t state = 1;
    for (auto& byte : out) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<unsigned char>(state >> 16);
    }
    return out;
  }();
  return bytes;
}

// The decoder's result, or nothing when it refuses; `out` is exactly its size, so a write past
// it is caught by the address sanitizer.
std::optional<std::vector<unsigned char>> decode(std::span<const unsigned char> frame, size_t size,
                                                 size_t split) {
  auto out = std::make_unique<unsigned char[]>(size);
  auto decoder = DeltaDecoder::start(reference(), {out.get(), size});
  require(decoder.has_value(), "decoder starts");
  split = std::min(split, frame.size());
  if (!decoder->feed(frame.first(split)) || !decoder->feed(frame.subspan(split)) ||
      !decoder->finish())
    return std::nullopt;
  return std::vector<unsigned char>(out.get(), out.get() + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t out_size = data[0] | (size_t{data[1]} << 8);
  size_t split = data[2];
  std::span<const unsigned char> frame(data + 3, size - 3);
  if (out_size == 0) return 0;  // the rebuild refuses an empty package before decoding

  auto pieces = decode(frame, out_size, split);
  if (!pieces) return 0;
  auto whole = decode(frame, out_size, frame.size());
  require(whole.has_value() && *whole == *pieces, "the split does not change the result");

  ZSTD_DCtx* context = ZSTD_createDCtx();
  require(context != nullptr, "context");
  std::vector<unsigned char> expected(out_size + 1);
  size_t rc = ZSTD_DCtx_refPrefix(context, reference().data(), reference().size());
  if (!ZSTD_isError(rc))
    rc = ZSTD_decompressDCtx(context, expected.data(), expected.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(context);
  require(!ZSTD_isError(rc) && rc == out_size, "libzstd decodes an accepted frame to its size");
  expected.resize(out_size);
  require(expected == *pieces, "libzstd decodes an accepted frame to the same bytes");
  return 0;
}
