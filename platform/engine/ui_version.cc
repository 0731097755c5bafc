// The updater's own SemVer code (updater/framework/version.cc, compiled into this library), so the
// release the UI offers is the one the updater would take as newer.
#include "ui_version.h"

#include "framework/version.h"

namespace pellark::ui {

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse_version(a);
  auto pb = parse_version(b);
  if (!pa || !pb) return std::nullopt;
  auto order = pellark::compare_versions(*pa, *pb);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace pellark::ui
