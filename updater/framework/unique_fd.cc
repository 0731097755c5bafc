// Closing an owned descriptor, keeping it off the standard numbers, its blocking mode, and the
// opening of a file that must be a regular one.
#include "unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "reasons.h"

namespace pellark {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

int keep_above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  (void)::close(fd);
  errno = saved;
  return moved;
}

bool clear_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

Result<OpenedFile> open_regular_file(int dir, const std::string& path, int flags, OpenAt open_at) {
  const int all = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags;
  OpenedFile file;
  do {
    file.fd.reset(open_at != nullptr ? open_at(dir, path.c_str(), all, 0)
                                     : keep_above_stdio(::openat(dir, path.c_str(), all)));
  } while (!file.fd && errno == EINTR);
  if (!file.fd) return Error::io(errno, "open");
  if (::fstat(file.fd.get(), &file.st) != 0) return Error::io(errno, "fstat");
  if (!S_ISREG(file.st.st_mode)) return Error::refused(reason::kNotARegularFile);
  if (!clear_nonblocking(file.fd.get())) return Error::io(errno, "fcntl");
  return file;
}

}  // namespace pellark
