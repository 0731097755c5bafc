// An installation's five paths laid out under a test's directory, for tests that call the
// install code in their own process.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "framework/locator.h"
#include "src/started_from.h"
#include "support/files.h"

namespace pellark::testing {

// <root>/mnt/usr/bin holds the image's files (a stub UpdateNix is written; sq.version is the
// test's), <root>/apps the AppImage and its staging directory, both made here.
inline InstallationConfig lay_out_installation(const std::string& root) {
  InstallationConfig config;
  config.binary_dir = root + "/mnt/usr/bin";
  config.updater_path = config.binary_dir + "/UpdateNix";
  config.manifest_path = config.binary_dir + "/sq.version";
  config.appimage_path = root + "/apps/Pellark.AppImage";
  config.staging_dir = root + "/apps/.pellark-updates";
  std::filesystem::create_directories(config.binary_dir);
  std::filesystem::create_directories(config.staging_dir);
  write_file(config.updater_path, "#!/bin/sh\nexit 0\n", 0755);
  return config;
}

// The file at `path` as the library records the one its process was started from: what an
// install is told runs now.
inline std::optional<FileId> file_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id(st);
}

}  // namespace pellark::testing
