// The staging directory's safety rule.
#include "private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "framework/directory.h"
#include "framework/paths.h"
#include "framework/reasons.h"
#include "fs.h"
#include "sys_ops.h"

namespace pellark {

namespace {

// The mode is set on the opened directory, so a link swapped in after the checks is refused
// rather than followed. Returns the directory open for reading, or, when it cannot be read even
// now (mode 0300 while we run as another user's delegate, say), as an O_PATH handle: either
// serves as the base of the *at calls.
Result<UniqueFd> make_private_at(int parent, const std::string& name) {
  Result<UniqueFd> dir = open_real_directory_at(parent, name, O_RDONLY);
  if (!dir && dir.error().kind == ErrorKind::Io && dir.error().code == EACCES) {
    // Ours but unreadable (mode 0300, or 0000 from an owner-only umask).
    PELLARK_TRY_ASSIGN(UniqueFd handle, open_real_directory_at(parent, name, O_PATH));
    PELLARK_TRY(chmod_through_handle(handle.get(), 0700));
    Result<UniqueFd> readable = open_real_directory_at(handle.get(), ".", O_RDONLY);
    if (readable) return readable;
    return handle;
  }
  if (!dir) return dir.error();
  PELLARK_TRY(retrying("fchmod", [&] { return sys_ops().fchmod(dir->get(), 0700); }));
  return dir;
}

}  // namespace

Status ensure_private_directory(const std::string& path) {
  if (has_nul(path)) return Error::io(EINVAL, "NUL in path");
  const std::string dir = without_trailing_slashes(path);
  struct stat st {};
  // A failed lstat usually means nothing is there yet; creating it below tells the rest.
  if (sys_ops().fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error::refused(reason::kUnsafeDirectory);
  } else {
    // Made 0777 (less the umask): make_private_at below sets the mode the rule asks for, and
    // checks what is there.
    PELLARK_TRY(make_directories(dir, 0777, {sys_ops().fstatat, sys_ops().mkdirat}));
  }
  PELLARK_TRY(make_private_at(AT_FDCWD, dir));
  return ok();
}

Result<UniqueFd> open_directory(const std::string& path) {
  if (has_nul(path)) return Error::io(EINVAL, "NUL in path");
  return open_real_directory_at(AT_FDCWD, without_trailing_slashes(path), O_RDONLY);
}

Result<UniqueFd> ensure_private_directory_at(int parent, const std::string& name) {
  if (has_nul(name) || name.empty() || name.find('/') != std::string::npos)
    return Error::io(EINVAL, "directory name");
  struct stat st {};
  if (sys_ops().fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error::refused(reason::kUnsafeDirectory);
  } else if (sys_ops().mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::io(errno, "mkdir");
  }
  return make_private_at(parent, name);
}

}  // namespace pellark
