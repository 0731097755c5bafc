// The running AppImage's file, recorded at load time.
#include "started_from.h"

#include <cstdlib>

namespace pellark {

namespace {

// Written once by the load-time initialiser, before any other code of the library runs.
std::optional<FileId> g_started_from;

}  // namespace

void record_started_from() {
  const char* appimage = std::getenv("APPIMAGE");
  struct stat st {};
  // Followed like the runtime's own open of it: a link names the file that was mounted.
  if (appimage == nullptr || *appimage == '\0' || ::stat(appimage, &st) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  g_started_from = file_id(st);
}

std::optional<FileId> started_from() {
  return g_started_from;
}

}  // namespace pellark
