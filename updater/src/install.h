// Installing a validated release package: identity rule, extraction into a private work
// directory, hard-linked backup, atomic swap, relaunch and rollback.
#pragma once

#include <optional>
#include <string>

#include "framework/bundle.h"
#include "framework/error.h"
#include "framework/locator.h"
#include "framework/manifest.h"
#include "framework/unique_fd.h"
#include "started_from.h"
#include "work_record.h"

namespace pellark {

// The five identity conditions, in the order an install tests them.
enum class IdentityCondition { Id, Newer, DisplayVersion, Os, Architecture };
inline constexpr IdentityCondition kIdentityConditions[] = {
    IdentityCondition::Id, IdentityCondition::Newer, IdentityCondition::DisplayVersion,
    IdentityCondition::Os, IdentityCondition::Architecture};

// Whether one condition holds for the package against the installed manifest.
bool identity_condition_holds(IdentityCondition condition, const Manifest& installed,
                              const Manifest& package, const std::string& display_version);

// The first condition that fails is the refusal, with the reason "identity mismatch: <which>".
Status identity_rule(const Manifest& installed, const Manifest& package,
                     const std::string& display_version);

// `package` is the descriptor validate_package returned; the path it was opened by is not looked
// at again. `running` is the file this process was started from (started_from()), if known: the
// work directory's record says whether the AppImage it backs up is that file. On success the
// new AppImage runs; the caller ends the process.
Status install_release(const InstallationConfig& config, UniqueFd package,
                       const std::string& display_version, std::optional<FileId> running);

// The places an install works in, each opened once and reached only through its descriptor from
// then on: a link swapped in for any of them afterwards is never followed.
struct InstallPlaces {
  UniqueFd appimage_dir;  // holds the AppImage; synced after the swap and after a rollback
  // False for a directory that could only be opened as an O_PATH handle (mode 0300): its file
  // system is synced instead.
  bool appimage_dir_readable = true;
  std::string appimage_name;
  UniqueFd work_root;  // VelopackTemp
  UniqueFd work_dir;   // VelopackTemp/tmp_*
  std::string work_name;
  FileId appimage_file;  // the file examined at the AppImage path: the one to back up
};

// The work directory's record, written and synced, and its descriptor for the outcome.
struct OpenWorkRecord {
  WorkRecord record;
  UniqueFd fd;
};

// Extraction to "next.AppImage", backup link "previous.AppImage", swap, relaunch, rollback, all
// inside `places`. Sets `keep_work_directory` while the work directory holds the only copy of
// the old AppImage. An out-parameter, not part of the result: the caller needs it on failure too.
// A rollback that fails is written down in `record`.
Status replace_and_relaunch(Bundle& bundle, const InstallPlaces& places,
                            const InstallationConfig& config, OpenWorkRecord& record,
                            bool& keep_work_directory);

}  // namespace pellark
