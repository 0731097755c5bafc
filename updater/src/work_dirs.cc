// Reclaiming dead installs' work directories. Everything below the staging directory is reached
// through descriptors opened with O_NOFOLLOW, so a link planted in there is removed as a link and
// never leads the removal anywhere else.
#include "work_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "framework/directory.h"
#include "framework/unique_fd.h"
#include "fs.h"
#include "sys_ops.h"
#include "work_record.h"

namespace pellark {

namespace {

// An install only ever puts two files in its work directory; anything nested deeper than this
// was not made by us and is not worth a descriptor per level.
constexpr int kMaxDepth = 16;

UniqueFd open_directory_at(int parent, const char* name) {
  return open_retrying(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The entry names of the directory open as `dir_fd` (still the caller's), without "." and "..".
// The listing runs on a description of its own so `dir_fd` keeps its offset.
std::optional<std::vector<std::string>> entry_names(int dir_fd) {
  DirectoryListing listing = list_directory(open_directory_at(dir_fd, "."));
  if (!listing.complete) return std::nullopt;
  return std::move(listing.names);
}

bool is_directory_at(int dir_fd, const char* name) {
  struct stat st {};
  return sys_ops().fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Empties the directory open as `dir_fd`. Links and other non-directories are unlinked as they
// are; best effort throughout.
void remove_contents(int dir_fd, int depth) {
  auto names = entry_names(dir_fd);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_directory_at(dir_fd, name.c_str())) {
      (void)sys_ops().unlinkat(dir_fd, name.c_str(), 0);
      continue;
    }
    if (depth >= kMaxDepth) continue;
    UniqueFd child = open_directory_at(dir_fd, name.c_str());
    if (!child) continue;
    remove_contents(child.get(), depth + 1);
    (void)sys_ops().unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

// A work directory that holds a copy of an older release, and how its record ranks it.
struct KeptCopy {
  std::string name;
  // 2: the record says the copy is a release known to have run; 1: a record that does not say
  // so; 0: no record (an updater from before records, or a hand-made directory).
  int rank = 0;
  uint64_t sequence = 0;

  auto key() const { return std::tie(rank, sequence, name); }
};

// True when the directory holds a regular "previous.AppImage" which is not the installed
// AppImage's own file, and nothing else but the record (`recorded`): a copy of an older release.
// A directory that still holds "next.AppImage" died before its swap, while its backup was the
// installed file. When the installed AppImage cannot be examined, the file counts as a copy.
bool holds_kept_copy(int dir_fd, const std::vector<std::string>& names, bool recorded,
                     const struct stat* installed) {
  for (const std::string& name : names) {
    if (name != kPreviousAppImageName && !(recorded && name == kWorkRecordName)) return false;
  }
  struct stat st {};
  if (sys_ops().fstatat(dir_fd, kPreviousAppImageName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  return installed == nullptr || st.st_dev != installed->st_dev || st.st_ino != installed->st_ino;
}

}  // namespace

namespace {

std::string own_appimage_name(const InstallationConfig& config) {
  return config.appimage_path.substr(config.appimage_path.rfind('/') + 1);
}

KeptCopy ranked(const std::string& name, const std::optional<WorkRecord>& record) {
  return {name, record ? (record->previous_ran ? 2 : 1) : 0, record ? record->sequence : 0};
}

// The reclaim in the work root open as `work_root`; `in_use` (with its copy `pinned`), if any, is
// never touched.
void reclaim_in(int work_root, const InstallationConfig& config, const std::string& in_use,
                std::optional<KeptCopy> pinned) {
  auto names = entry_names(work_root);
  if (!names) return;
  const std::string own_name = own_appimage_name(config);
  struct stat installed_st {};
  const struct stat* installed =
      ::stat(config.appimage_path.c_str(), &installed_st) == 0 ? &installed_st : nullptr;

  std::optional<KeptCopy> best = std::move(pinned);
  std::vector<std::string> removed;
  for (const std::string& name : *names) {
    if (!name.starts_with(kWorkDirPrefix) || name == in_use) continue;
    // O_NOFOLLOW|O_DIRECTORY: a link or a file named tmp_* fails here and is left alone.
    UniqueFd dir = open_directory_at(work_root, name.c_str());
    if (!dir) continue;
    auto inside = entry_names(dir.get());
    if (!inside) continue;
    const std::optional<WorkRecord> record = read_work_record(dir.get());
    if (record && record->appimage_name != own_name) continue;  // another installation's
    const bool recorded = std::ranges::find(*inside, kWorkRecordName) != inside->end();
    if (holds_kept_copy(dir.get(), *inside, recorded, installed)) {
      KeptCopy copy = ranked(name, record);
      if (!best) {
        best = std::move(copy);
        continue;
      }
      if (best->key() < copy.key()) std::swap(*best, copy);
      if (copy.name != in_use) removed.push_back(std::move(copy.name));
      continue;
    }
    remove_contents(dir.get(), 1);
    dir.reset();
    (void)sys_ops().unlinkat(work_root, name.c_str(), AT_REMOVEDIR);
  }
  for (const std::string& name : removed) remove_directory_at(work_root, name);
}

}  // namespace

void reclaim_work_directories(const InstallationConfig& config) {
  UniqueFd staging = open_directory_at(AT_FDCWD, config.staging_dir.c_str());
  if (!staging) return;
  // A "VelopackTemp" that is a link is not entered: what it points to is not ours to clear.
  UniqueFd work_root = open_directory_at(staging.get(), kWorkRootName);
  if (!work_root) return;
  reclaim_in(work_root.get(), config, {}, std::nullopt);
}

void reclaim_beside(int work_root, const InstallationConfig& config, const std::string& in_use,
                    const WorkRecord& record) {
  reclaim_in(work_root, config, in_use, ranked(in_use, record));
}

uint64_t next_work_sequence(int work_root) {
  uint64_t last = 0;
  for (const std::string& name : entry_names(work_root).value_or(std::vector<std::string>{})) {
    if (!name.starts_with(kWorkDirPrefix)) continue;
    UniqueFd dir = open_directory_at(work_root, name.c_str());
    if (!dir) continue;
    if (auto record = read_work_record(dir.get())) last = std::max(last, record->sequence);
  }
  return last == UINT64_MAX ? last : last + 1;
}

void remove_directory_at(int parent, const std::string& name) {
  UniqueFd dir = open_directory_at(parent, name.c_str());
  if (!dir) return;
  remove_contents(dir.get(), 1);
  dir.reset();
  (void)sys_ops().unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace pellark
