// File-system steps shared by the staging directory's rule, the install lock, the install and the
// reclaim. Every call goes through sys_ops(), so a test can make it fail; paths are byte strings,
// never normalised.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

#include "framework/error.h"
#include "framework/unique_fd.h"

namespace pellark {

// openat, started again when a signal interrupts it; errno tells why an invalid result failed.
UniqueFd open_retrying(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// A call that returns 0, or -1 with errno (fsync, fchmod, ...), made again while a signal
// interrupts it; Io with its errno and `why` when it fails.
template <class Call>
Status retrying(const char* why, Call&& call) {
  while (call() != 0) {
    if (errno != EINTR) return Error::io(errno, why);
  }
  return ok();
}

// The path without trailing slashes ("/" for a path of slashes only): with one, the kernel
// follows a final symbolic link even under O_NOFOLLOW.
std::string without_trailing_slashes(const std::string& path);

// Opens the directory itself, never a link in its place: O_DIRECTORY|O_NOFOLLOW refuses a link
// with ENOTDIR (ELOOP on some paths), which is the refusal "unsafe directory", not an I/O failure.
Result<UniqueFd> open_real_directory_at(int parent, const std::string& path, int flags);

// Sets the mode through the kernel's link to an O_PATH descriptor, which fchmod refuses: that
// link names the very file the descriptor holds.
Status chmod_through_handle(int handle, mode_t mode);

}  // namespace pellark
