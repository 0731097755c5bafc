// The owning file descriptor: closing is the destructor's job, so no path leaks one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "error.h"

namespace pellark {

// Owns one file descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Every descriptor the library opens passes through here: one that landed on 0, 1 or 2 (a host
// may run with those closed) is moved above 2, close-on-exec, and the low number closed again, so
// nothing the host writes to standard error meanwhile lands in our file. Returns the descriptor
// to use, or -1 with errno set (the original is closed then too). Passes -1 through.
int keep_above_stdio(int fd);

// Makes reads on a descriptor opened O_NONBLOCK (so that the open itself cannot hang on a FIFO)
// block again. False with errno set on failure.
bool clear_nonblocking(int fd);

// A regular file open for reading, and its status as opened.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// The openat a caller makes its opens with (the install's steps: sys_ops().openat); null for
// ::openat through keep_above_stdio.
using OpenAt = int (*)(int dirfd, const char* path, int flags, mode_t mode);

// Opens `path`, relative to `dir` (AT_FDCWD: the working directory), for reading without waiting:
// a FIFO without a writer or a device waiting for a carrier would hold the open for good. What is
// not a regular file is refused (Refused, reason::kNotARegularFile: the only error of another kind
// than Io) before a byte is read, since a FIFO's writer or a device such as /dev/zero could make a
// read last, or grow, for ever; a regular file's reads block again. `flags` adds to
// O_RDONLY|O_CLOEXEC|O_NOCTTY|O_NONBLOCK (O_NOFOLLOW where a link must not be followed). An
// interrupted open is made again; Io with errno when the open, fstat or fcntl fails.
Result<OpenedFile> open_regular_file(int dir, const std::string& path, int flags = 0,
                                     OpenAt open_at = nullptr);

}  // namespace pellark
