// The exclusive install lock: "pellark-install.lock" in the staging directory.
#pragma once

#include <string>

#include "framework/error.h"
#include "framework/unique_fd.h"

namespace pellark {

// Opens or creates "pellark-install.lock" in `staging_dir` (never through a symbolic link) and
// takes an exclusive flock without waiting. Closing the descriptor releases the lock. The file is
// created 0666 less the umask; its owner's read and write bits are given back wherever a umask
// took them, so no umask locks its owner out.
Result<UniqueFd> acquire_install_lock(const std::string& staging_dir);

}  // namespace pellark
