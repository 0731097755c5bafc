// Finds the running AppImage installation: mount root from the executable path, "UpdateNix" and
// "sq.version" beside it, the AppImage itself from "APPIMAGE".
#pragma once

#include <string>

#include "error.h"
#include "manifest.h"

namespace pellark {

struct InstallationConfig {
  std::string appimage_path;  // as "APPIMAGE" names it, never resolved
  std::string updater_path;   // "UpdateNix" beside the running executable
  // Where the start-up run looks for downloaded packages: the framework's own directory from the
  // locator; in the library's start-up run, an empty directory of the staging directory's.
  std::string framework_packages_dir;
  std::string manifest_path;  // "sq.version" beside the executable, or its fallback
  std::string binary_dir;     // the mount's usr/bin
  // The library's staging directory ".pellark-updates" beside the AppImage: set by the library
  // configuration (current_installation_config), empty from the locator.
  std::string staging_dir;
};

struct InstallationRecord {
  InstallationConfig config;
  Manifest manifest;
};

// From "/proc/self/exe" and the environment. Io, NotInstalled, or the manifest's errors.
Result<InstallationRecord> locate_installation();

// From a configuration the caller holds (copied): the updater and manifest must exist.
Result<InstallationRecord> installation_from_config(const InstallationConfig& config);

// The locator's steps on a given executable path; locate_installation feeds it "/proc/self/exe".
Result<InstallationRecord> locate_installation_from(const std::string& exe_path);

}  // namespace pellark
