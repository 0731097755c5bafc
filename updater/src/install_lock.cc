// The install lock: opened never through a link, its owner's bits repaired, locked without waiting.
#include "install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/paths.h"
#include "framework/reasons.h"
#include "fs.h"
#include "sys_ops.h"

namespace pellark {

namespace {

inline constexpr const char kLockFileName[] = "pellark-install.lock";

// Our lock file is ours to open: where a umask took the owner's read or write bit away, it is
// given back, whatever else the umask removed stays removed. A file of another owner is left as
// it is.
Status give_owner_read_write(int fd, bool through_handle) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::io(errno, "fstat lock");
  if ((st.st_mode & 0600) == 0600 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) return ok();
  const mode_t mode = (st.st_mode & 07777) | 0600;
  if (through_handle) return chmod_through_handle(fd, mode);
  return retrying("fchmod lock", [&] { return sys_ops().fchmod(fd, mode); });
}

}  // namespace

Result<UniqueFd> acquire_install_lock(const std::string& staging_dir) {
  if (has_nul(staging_dir)) return Error::io(EINVAL, "NUL in path");
  // The look at the lock file and its open are both relative to this descriptor, so no component
  // of the staging path can be swapped in between. O_PATH: only a place to look up names in.
  PELLARK_TRY_ASSIGN(UniqueFd dir, open_real_directory_at(
                                       AT_FDCWD, without_trailing_slashes(staging_dir), O_PATH));
  struct stat st {};
  if (sys_ops().fstatat(dir.get(), kLockFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return Error::refused(reason::kUnsafeLockFile);

  // O_NOFOLLOW closes the window between the look above and the open.
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd = open_retrying(dir.get(), kLockFileName, kFlags, 0666);
  if (!fd && errno == EACCES) {
    // Left without its owner's bits (an earlier run under umask 0777): repaired through a handle
    // on the very file, then opened again.
    UniqueFd handle = open_retrying(dir.get(), kLockFileName, O_PATH | O_CLOEXEC | O_NOFOLLOW);
    if (handle) {
      PELLARK_TRY(give_owner_read_write(handle.get(), true));
      fd = open_retrying(dir.get(), kLockFileName, kFlags, 0666);
    } else {
      errno = EACCES;
    }
  }
  if (!fd) {
    if (errno == ELOOP) return Error::refused(reason::kUnsafeLockFile);
    return Error::io(errno, "open lock");
  }
  PELLARK_TRY(give_owner_read_write(fd.get(), false));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Error::io(errno, "lock held");
  return fd;
}

}  // namespace pellark
