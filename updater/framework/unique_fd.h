// The owning file descriptor: closing is the destructor's job, so no path leaks one.
#pragma once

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

}  // namespace pellark
