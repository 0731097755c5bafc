// Reclaiming the work directories that dead installs left in "VelopackTemp": a killed install
// never removes its own, so whoever holds the install lock next does.
#pragma once

#include <cstdint>
#include <string>

#include "framework/locator.h"
#include "work_record.h"

namespace pellark {

// Where installs work, inside the staging directory, and the names they use there.
inline constexpr char kWorkRootName[] = "VelopackTemp";
inline constexpr char kWorkDirPrefix[] = "tmp_";
inline constexpr char kPreviousAppImageName[] = "previous.AppImage";

// Removes the "tmp_*" directories directly inside <staging_dir>/VelopackTemp that this
// installation made (their record names its AppImage, or they have none), except one that holds
// a "previous.AppImage" other than the installed AppImage's own file (a copy of an older
// release) and nothing else but its record: of several, the one its record ranks first (a
// release known to have run, then the later install). Directories another installation's record
// names are left alone. Call only while holding the install lock.
// Symbolic links are never followed, entries that are not "tmp_*" directories are left alone,
// and whatever cannot be removed stays: the caller goes on either way.
void reclaim_work_directories(const InstallationConfig& config);

// The same inside an install, right before its swap: `work_root` as the install opened it, and
// its own work directory `in_use` (described by `record`) ranked as a copy but never touched. The
// copies it outranks go before the swap, so an install that dies after the swap leaves its own
// copy beside at most the one that outranks it.
void reclaim_beside(int work_root, const InstallationConfig& config, const std::string& in_use,
                    const WorkRecord& record);

// One more than the greatest sequence of the records in the work root open as `work_root` (1
// when there is none): the next install's place in the order of installs. Under the lock.
uint64_t next_work_sequence(int work_root);

// Removes the entry `name` of the directory open as `parent` when it is a directory, with
// everything below it, never following a symbolic link. Best effort.
void remove_directory_at(int parent, const std::string& name);

}  // namespace pellark
