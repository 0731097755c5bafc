// The read and write loops of the updater and its tools: a descriptor read from its offset to its
// end, read at an offset, and written in full (the last two over full_io.c, the runtime's too).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "full_io.h"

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

// `size` bytes at `offset`, exactly: false when the file ends before or a read fails.
inline bool read_exactly_at(int fd, void* out, size_t size, uint64_t offset) {
  size_t got = 0;
  return pread_full(fd, out, size, offset, &got) == 0 && got == size;
}

// Up to `size` bytes at `offset`, fewer only where the file ends; Io with errno and `why`.
inline Result<std::string> read_up_to_at(int fd, uint64_t offset, size_t size, const char* why) {
  std::string bytes(size, '\0');
  size_t got = 0;
  if (pread_full(fd, bytes.data(), size, offset, &got) != 0) return Error::io(errno, why);
  bytes.resize(got);
  return bytes;
}

// All of `data`, written at the descriptor's offset; Io with errno and `why`.
inline Status write_all(int fd, std::string_view data, const char* why) {
  if (write_full(fd, data.data(), data.size()) != 0) return Error::io(errno, why);
  return ok();
}

}  // namespace pellark
