// Reading a directory's names: the one directory stream of the updater, closed however the
// reading ends.
#pragma once

#include <string>
#include <vector>

#include "unique_fd.h"

namespace pellark {

struct DirectoryListing {
  std::vector<std::string> names;  // without "." and "..", in the order the kernel gave them
  bool complete = false;           // false when the stream could not be made or read to its end
};

// Lists the directory open as `dir`, which the stream takes over and closes.
DirectoryListing list_directory(UniqueFd dir);

}  // namespace pellark
