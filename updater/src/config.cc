// The library configuration: the located installation with its staging directory beside the
// AppImage.
#include "config.h"

#include <sys/stat.h>

#include <cerrno>

#include "framework/paths.h"
#include "private_dir.h"

namespace pellark {

Result<InstallationConfig> current_installation_config() {
  PELLARK_TRY_ASSIGN(InstallationRecord record, locate_installation());
  InstallationConfig config;
  config.appimage_path = std::move(record.config.appimage_path);
  config.updater_path = std::move(record.config.updater_path);
  config.binary_dir = std::move(record.config.binary_dir);

  std::string beside = join_path(config.binary_dir, "sq.version");
  // The fallback is the framework's (a bundle directory's layout): under an AppImage, a file, it
  // never exists and the read fails as not installed. It stays because the framework names it.
  struct stat st {};
  config.manifest_path = ::stat(beside.c_str(), &st) == 0
                             ? std::move(beside)
                             : join_path(config.appimage_path, "Contents/Resources/sq.version");

  PELLARK_TRY_ASSIGN(std::string parent, directory_of(config.appimage_path));
  config.staging_dir = join_path(parent, kStagingDirName);
  PELLARK_TRY(ensure_private_directory(config.staging_dir));
  return config;
}

}  // namespace pellark
