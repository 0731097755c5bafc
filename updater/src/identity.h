// The "identity" answer: which installation is running and whether it can be updated in place.
#pragma once

#include <string>

#include "framework/error.h"
#include "framework/locator.h"

namespace pellark {

struct Identity {
  bool install = false;
  std::string package_id;
  std::string version;
};

// From the installed manifest and the AppImage at `config.appimage_path`; the manifest's errors,
// or Io when the AppImage cannot be examined.
Result<Identity> installation_identity(const InstallationConfig& config);

}  // namespace pellark
