// The staging directory's safety rule.
#pragma once

#include <string>

#include "framework/error.h"
#include "framework/unique_fd.h"

namespace pellark {

// Refuses anything but a real directory (symbolic links included), creates it with its parents
// and sets mode 0700.
Status ensure_private_directory(const std::string& path);

// Opens the directory at `path` for reading, refusing a symbolic link in its last component
// ("unsafe directory"): the base of later *at calls, so the path is resolved once.
Result<UniqueFd> open_directory(const std::string& path);

// The rule of ensure_private_directory for the single entry `name` of the directory open as
// `parent`: refuses anything but a real directory there, creates it (mode 0700) if missing, sets
// mode 0700 whatever the umask and returns it open (for reading, or as an O_PATH handle if even
// then it cannot be read), never through a symbolic link.
Result<UniqueFd> ensure_private_directory_at(int parent, const std::string& name);

}  // namespace pellark
