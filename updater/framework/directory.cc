// The directory stream over a descriptor of ours.
#include "directory.h"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <string_view>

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
  if (!stream) return listing;
  (void)dir.release();  // the stream owns it now
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.names.emplace_back(name);
  }
  listing.complete = errno == 0;
  return listing;
}

}  // namespace pellark
