// The file and process operations the install path, the private-directory rule and the reclaim
// change the disk with, called through one table so tests can make a single step fail (EXDEV,
// ENOSPC, ...), race it, or hold the install at it, without special cases here. Paths below the
// staging directory are always reached relative to a directory descriptor that was verified once.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace pellark {

struct SysOps {
  // Only for the /proc/self/fd link of a directory opened O_PATH (which fchmod refuses).
  int (*chmod)(const char* path, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  int (*mkdirat)(int dirfd, const char* path, mode_t mode);
  // The real entry returns a descriptor above 2 (keep_above_stdio).
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  // Files and directories alike: the new AppImage before the swap, its directory after it.
  int (*fsync)(int fd);
  // The whole file system, for an AppImage directory that cannot be opened to be fsync'ed.
  int (*syncfs)(int fd);
  int (*linkat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
  int (*renameat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
  // Removal of work directories and their entries (AT_REMOVEDIR for directories).
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*posix_spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
};

// The table in use; production code never changes it.
SysOps& sys_ops();
// The real calls, for tests that patch one entry and restore the rest.
const SysOps& real_sys_ops();

}  // namespace pellark
