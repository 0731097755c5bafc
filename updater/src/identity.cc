// The "identity" answer, built from the library configuration.
#include "identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "framework/manifest.h"
#include "framework/version.h"

namespace pellark {

Result<Identity> installation_identity(const InstallationConfig& config) {
  PELLARK_TRY_ASSIGN(Manifest manifest, read_manifest_file(config.manifest_path));
  struct stat st {};
  if (::lstat(config.appimage_path.c_str(), &st) != 0) return Error::io(errno, "lstat AppImage");
  Identity identity;
  // Only a real file at an absolute path can be swapped in place; links and relative paths
  // would make the rename land somewhere else than the running AppImage.
  identity.install =
      S_ISREG(st.st_mode) && !config.appimage_path.empty() && config.appimage_path.front() == '/';
  identity.package_id = std::move(manifest.id);
  identity.version = version_text(manifest.version);
  return identity;
}

}  // namespace pellark
