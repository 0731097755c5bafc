// Delta frames for tests: the frame the release tool makes (a zstd frame with a reference), and
// the same blocks under a header that says something else, to show what the updater refuses.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace pellark::testing {

// `size` bytes of incompressible noise from `seed`.
inline std::string noise(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// One frame with `base` as its reference and `target` as its content, with its content size and
// checksum, as `zstd --patch-from` makes it.
inline std::string make_delta(const std::string& base, const std::string& target, int level = 3) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  unsigned window_log = 10;
  while (window_log < 31 && (size_t{1} << window_log) < base.size() + target.size()) ++window_log;
  std::string frame(ZSTD_compressBound(target.size()), '\0');
  size_t n = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(n)) n = ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(n)) n = ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  if (!ZSTD_isError(n)) n = ZSTD_CCtx_refPrefix(context, base.data(), base.size());
  if (!ZSTD_isError(n))
    n = ZSTD_compress2(context, frame.data(), frame.size(), target.data(), target.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

struct FrameHeader {
  std::optional<uint64_t> content_size;  // nullopt: not declared
  unsigned window_log = 0;               // 0: single segment (the window is the content size)
  uint32_t dict_id = 0;
};

// `frame`'s blocks (and checksum) under a header of our own.
inline std::string reframe(const std::string& frame, const FrameHeader& header) {
  ZSTD_frameHeader old{};
  if (ZSTD_getFrameHeader(&old, frame.data(), frame.size()) != 0)
    throw std::runtime_error("not a frame");
  auto little = [](uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  bool single = header.window_log == 0;
  if (single && !header.content_size) throw std::runtime_error("single segment needs a size");
  unsigned descriptor = (header.content_size ? 3u << 6 : 0u) | (single ? 1u << 5 : 0u) |
                        (old.checksumFlag ? 1u << 2 : 0u) | (header.dict_id ? 3u : 0u);
  std::string out = little(ZSTD_MAGICNUMBER, 4) + static_cast<char>(descriptor);
  if (!single) out += static_cast<char>((header.window_log - 10) << 3);
  if (header.dict_id) out += little(header.dict_id, 4);
  if (header.content_size) out += little(*header.content_size, 8);
  return out + frame.substr(old.headerSize);
}

}  // namespace pellark::testing
