// The library configuration: the located installation with its staging directory beside the
// AppImage.
#pragma once

#include <string>

#include "framework/error.h"
#include "framework/locator.h"

namespace pellark {

inline constexpr const char kStagingDirName[] = ".pellark-updates";

// The located installation with `staging_dir` set to the prepared staging directory.
Result<InstallationConfig> current_installation_config();

}  // namespace pellark
