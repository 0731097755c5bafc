// The UI program's release ordering, to pick the newest release of a feed: the updater's own.
#ifndef PELLARK_PLATFORM_UI_VERSION_H_
#define PELLARK_PLATFORM_UI_VERSION_H_

#include <optional>
#include <string_view>

namespace pellark::ui {

// <0, 0 or >0 as `a` orders before, with or after `b`; nullopt when either is not a version.
// The updater's order: SemVer precedence, then build metadata as the last tie-break.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace pellark::ui

#endif
