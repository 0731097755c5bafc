// Reclaiming dead installs' work directories. Everything below the staging directory is reached
// through descriptors opened with O_NOFOLLOW, so a link planted in there is removed as a link and
// never leads the removal anywhere else.
#include "work_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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

struct KeptRelease {
  std::string name;
  timespec displaced{};  // the directory's modification time: its swap
  timespec changed{};
  timespec written{};  // the kept file's modification time: when that release was extracted
};

bool before(const timespec& a, const timespec& b) {
  return std::tie(a.tv_sec, a.tv_nsec) < std::tie(b.tv_sec, b.tv_nsec);
}

// The swap is the last change a work directory's entries see (it moves "next.AppImage" out), so
// the directory's modification time says when its old release was displaced; the change time
// and then the name only break ties, so the order does not depend on listing order.
bool displaced_earlier(const KeptRelease& a, const KeptRelease& b) {
  auto key = [](const KeptRelease& r) {
    return std::tie(r.displaced.tv_sec, r.displaced.tv_nsec, r.changed.tv_sec, r.changed.tv_nsec,
                    r.name);
  };
  return key(a) < key(b);
}

// The copy worth keeping is the last release known to have run. A copy is kept when an install
// swapped in a release that then failed to start (or died before it could tell): the copy ran,
// the release swapped in did not. So, in the order of their swaps, a later copy supersedes the
// one before it only if its file was written after that one's swap, by a later install; a file
// written before it is the very release that earlier install swapped in and saw fail.
const KeptRelease& last_known_to_have_run(std::vector<KeptRelease>& copies) {
  std::ranges::sort(copies, displaced_earlier);
  size_t kept = 0;
  for (size_t i = 1; i < copies.size(); ++i) {
    if (before(copies[i - 1].displaced, copies[i].written)) kept = i;
  }
  return copies[kept];
}

// True when the directory holds nothing but a "previous.AppImage" that may be the only copy of
// an older release, and then its file's modification time in `written`. When that cannot be told
// (the file or the installed AppImage cannot be examined), it counts as such a copy, written at
// `displaced`: at most one is kept either way.
bool holds_only_old_release(int dir_fd, const struct stat* installed, const timespec& displaced,
                            timespec& written) {
  auto names = entry_names(dir_fd);
  if (!names || names->size() != 1 || names->front() != kPreviousAppImageName) return false;
  written = displaced;
  struct stat st {};
  if (sys_ops().fstatat(dir_fd, kPreviousAppImageName, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISREG(st.st_mode)) return false;
  written = st.st_mtim;
  return installed == nullptr || st.st_dev != installed->st_dev || st.st_ino != installed->st_ino;
}

}  // namespace

void reclaim_work_directories(const InstallationConfig& config) {
  UniqueFd staging = open_directory_at(AT_FDCWD, config.packages_dir.c_str());
  if (!staging) return;
  // A "VelopackTemp" that is a link is not entered: what it points to is not ours to clear.
  UniqueFd work_root = open_directory_at(staging.get(), kWorkRootName);
  if (!work_root) return;
  auto names = entry_names(work_root.get());
  if (!names) return;

  struct stat installed_st {};
  const struct stat* installed =
      ::stat(config.appimage_path.c_str(), &installed_st) == 0 ? &installed_st : nullptr;

  std::vector<KeptRelease> copies;
  for (const std::string& name : *names) {
    if (!name.starts_with(kWorkDirPrefix)) continue;
    // O_NOFOLLOW|O_DIRECTORY: a link or a file named tmp_* fails here and is left alone.
    UniqueFd dir = open_directory_at(work_root.get(), name.c_str());
    if (!dir) continue;
    struct stat st {};
    KeptRelease copy{name, {}, {}, {}};
    if (::fstat(dir.get(), &st) == 0 &&
        holds_only_old_release(dir.get(), installed, st.st_mtim, copy.written)) {
      copy.displaced = st.st_mtim;
      copy.changed = st.st_ctim;
      copies.push_back(std::move(copy));
      continue;
    }
    remove_contents(dir.get(), 1);
    dir.reset();
    (void)sys_ops().unlinkat(work_root.get(), name.c_str(), AT_REMOVEDIR);
  }
  if (copies.empty()) return;
  const std::string keep = last_known_to_have_run(copies).name;
  for (const KeptRelease& copy : copies) {
    if (copy.name != keep) remove_directory_at(work_root.get(), copy.name);
  }
}

void remove_directory_at(int parent, const std::string& name) {
  UniqueFd dir = open_directory_at(parent, name.c_str());
  if (!dir) return;
  remove_contents(dir.get(), 1);
  dir.reset();
  (void)sys_ops().unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

void remove_tree(const std::string& path) {
  UniqueFd dir = open_directory_at(AT_FDCWD, path.c_str());
  if (!dir) return;
  remove_contents(dir.get(), 1);
  dir.reset();
  (void)sys_ops().unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR);
}

}  // namespace pellark
