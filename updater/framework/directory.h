// Reading a directory's names: the one directory stream of the updater, closed however the
// reading ends. Making a directory and its missing ancestors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "error.h"
#include "unique_fd.h"

namespace pellark {

struct DirectoryListing {
  std::vector<std::string> names;  // without "." and "..", in the order the kernel gave them
  bool complete = false;           // false when the stream could not be made or read to its end
};

// Lists the directory open as `dir`, which the stream takes over and closes.
DirectoryListing list_directory(UniqueFd dir);

// The calls a caller makes directories with: the install's are sys_ops()'s, so its tests can fail
// each one; the default, the plain system calls, is for extraction by path (release check, tests).
struct MakeDirectoryCalls {
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags) = ::fstatat;
  int (*mkdirat)(int dirfd, const char* path, mode_t mode) = ::mkdirat;
};

// mkdir -p without normalising: creates `path` and its missing ancestors (parent_or_empty's
// parents), outermost first, with `mode`. The walk up stops at the first ancestor that is there,
// so existing levels cost no mkdir (each would also wake an automounter). One made meanwhile by
// someone else is no failure; Io with errno otherwise.
Status make_directories(const std::string& path, mode_t mode, MakeDirectoryCalls calls = {});

}  // namespace pellark
