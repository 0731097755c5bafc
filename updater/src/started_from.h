// The AppImage file this process was started from, examined once when the library is loaded, so
// that an install can tell whether the file at the AppImage path is still the one running.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace pellark {

// A file as the kernel names it; a path may name another file later, this never does while the
// file exists (and the running AppImage exists as long as it runs: its runtime holds it open).
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

inline FileId file_id(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// Examines "APPIMAGE" and keeps what it found. Only the load-time initialiser calls it: the
// application loads the library before anything else, so the file named there is the one its
// runtime has just mounted.
void record_started_from();

// What record_started_from found; nothing outside an AppImage or when it could not be examined.
std::optional<FileId> started_from();

}  // namespace pellark
