// File-system steps shared by the updater's changes to the disk.
#include "fs.h"

#include <fcntl.h>

#include <cerrno>

#include "framework/reasons.h"
#include "sys_ops.h"

namespace pellark {

// Retries only on EINTR. On any other failure it returns an invalid handle and leaves errno from
// the last attempt.
UniqueFd open_retrying(int dirfd, const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = sys_ops().openat(dirfd, path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Worked cases: "a//" gives "a", "///" gives "/", and an empty path stays empty.
std::string without_trailing_slashes(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  return path.substr(0, end + 1);
}

Result<UniqueFd> open_real_directory_at(int parent, const std::string& path, int flags) {
  UniqueFd dir = open_retrying(parent, path, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir) return dir;
  // Both errors mean something other than a real directory stands at the path.
  if (errno == ENOTDIR || errno == ELOOP) return Error::refused(reason::kUnsafeDirectory);
  return Error::io(errno, "open directory");
}

Status chmod_through_handle(int handle, mode_t mode) {
  // Built once, outside the retried call; for handle 7 it is /proc/self/fd/7, and chmod follows
  // that link to the file.
  const std::string proc_path = "/proc/self/fd/" + std::to_string(handle);
  return retrying("chmod", [&] { return sys_ops().chmod(proc_path.c_str(), mode); });
}

}  // namespace pellark
