// The one read loop of the updater and its tools: a descriptor read from its offset to its end.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "error.h"

namespace pellark {

inline constexpr size_t kReadBlockSize = 65536;

// Hands each block read from `fd` to `consume` (Status(std::span<const unsigned char>)), whose
// error ends the reading. A read that a signal interrupted is made again; a failed one is Io with
// its errno and `why`.
template <class Consume>
Status read_blocks(int fd, const char* why, Consume&& consume) {
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadBlockSize);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kReadBlockSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::io(errno, why);
    if (n == 0) return ok();
    PELLARK_TRY(consume(std::span<const unsigned char>(buffer.get(), static_cast<size_t>(n))));
  }
}

// Everything `fd` holds from its offset to its end, or `too_large` as soon as that is more than
// `limit` bytes.
inline Result<std::string> read_to_end(int fd, const char* why, size_t limit = SIZE_MAX,
                                       Error too_large = Error::io(EFBIG)) {
  std::string text;
  PELLARK_TRY(read_blocks(fd, why, [&](std::span<const unsigned char> block) -> Status {
    if (block.size() > limit - text.size()) return too_large;
    text.append(reinterpret_cast<const char*>(block.data()), block.size());
    return ok();
  }));
  return text;
}

}  // namespace pellark
