// The directory stream over a descriptor of ours; mkdir -p.
#include "directory.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "paths.h"

namespace pellark {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};

}  // namespace

DirectoryListing list_directory(UniqueFd dir) {
  DirectoryListing listing;
  if (!dir) return listing;
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(dir.get()));
  // fdopendir failing leaves the descriptor owned by `dir`, which closes it; it is released only
  // once the stream owns it.
  if (!stream) return listing;
  (void)dir.release();  // the stream owns it now
  // readdir returns null both at the end and on error, and sets errno only on error, so errno is
  // cleared first to tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.names.emplace_back(name);
  }
  listing.complete = errno == 0;
  return listing;
}

Status make_directories(const std::string& path, mode_t mode, MakeDirectoryCalls calls) {
  auto missing = [&](const std::string& dir) {
    struct stat st {};
    // Only ENOENT counts as missing: any other stat failure stops the walk and leaves the error to
    // mkdirat.
    return calls.fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  };
  std::vector<std::string> levels{path};
  // Ancestors are gathered innermost first and then made outermost first by the reverse loop
  // below.
  for (std::string parent = parent_or_empty(path); !parent.empty() && missing(parent);
       parent = parent_or_empty(parent)) {
    levels.push_back(parent);
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (calls.mkdirat(AT_FDCWD, it->c_str(), mode) != 0 && errno != EEXIST)
      return Error::io(errno, "mkdir");
  }
  return ok();
}

}  // namespace pellark
