// Private directories and the install lock.
#include "src/private_dir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/reasons.h"
#include "src/install_lock.h"
#include "src/sys_ops.h"
#include "support/error_matchers.h"
#include "support/installed_layout.h"
#include "support/temp_dir.h"

namespace pellark {
namespace {

using testing::HasError;

using pellark::testing::path_exists;
using pellark::testing::read_file;
using pellark::testing::write_file;

// Each test runs in its own temporary directory under a fixed umask of 022. TearDown puts back the
// real seam operations and the old umask before the directory is removed.
class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_ is optional so that TearDown can remove the directory at a chosen point, after the
    // seams and the umask are restored.
    temp_.emplace("pellark-dir");
    dir_ = temp_->path();
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    // Every seam is restored here as well, since an ASSERT can end a test before it restores them
    // itself.
    sys_ops() = real_sys_ops();
    ::umask(old_umask_);
    temp_.reset();
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    return st.st_mode & 07777;
  }
  std::optional<testing::TempDir> temp_;
  std::string dir_;
  mode_t old_umask_ = 0;
};

// Umasks that tell "0777 less the umask" from any fixed mode.
TEST_F(PrivateDir, CreatesParentsAndRestrictsOnlyTheLast) {
  for (mode_t mask : {0022, 0000, 0077}) {
    SCOPED_TRACE(mask);
    // Everything is removed first so that every level is made under the current mask. Directories
    // left from an earlier mask would keep their old modes.
    std::filesystem::remove_all(path("a"));
    ::umask(mask);
    // The doubled slash must not create an extra level or fail. With mask 0022 the parents get
    // 0755, with 0000 they get 0777 and with 0077 they get 0700, while "c" is always 0700.
    ASSERT_TRUE(ensure_private_directory(path("a/b//c")));
    EXPECT_EQ(mode_of(path("a")), 0777u & ~mask);
    EXPECT_EQ(mode_of(path("a/b")), 0777u & ~mask);
    EXPECT_EQ(mode_of(path("a/b/c")), 0700u);
  }
}

TEST_F(PrivateDir, ExistingDirectoryBecomesPrivate) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  write_file(path("d/keep"), "x");
  ASSERT_TRUE(ensure_private_directory(path("d")));
  EXPECT_EQ(mode_of(path("d")), 0700u);
  // Making the directory private keeps what is already inside it.
  EXPECT_EQ(read_file(path("d/keep")), "x");
}

TEST_F(PrivateDir, RefusesWhatIsNotARealDirectory) {
  write_file(path("file"), "x");
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  // A plain file, a link to a real directory and a dangling link are all refused with the same
  // reason.
  for (const char* name : {"file", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto status = ensure_private_directory(path(name));
    ASSERT_THAT(status, HasError(ErrorKind::Refused, reason::kUnsafeDirectory));
  }
  // The link's target keeps 0755, so no mode was set through "link".
  EXPECT_EQ(mode_of(path("real")), 0755u);
  // Nothing was created through "dangling".
  EXPECT_FALSE(path_exists(path("nowhere")));
}

TEST_F(PrivateDir, ParentThatIsAFileFailsWithTheSystemError) {
  write_file(path("file"), "x");
  auto status = ensure_private_directory(path("file/sub"));
  // A path component that is a file is not a refusal. It ends in the system's ENOTDIR as an Io
  // error.
  ASSERT_THAT(status, HasError(ErrorKind::Io, ENOTDIR));
}

// 0666 less the umask, with the owner's read and write bits whatever the umask took.
TEST_F(PrivateDir, LockFileIsCreatedAndLeftAfterRelease) {
  // For example, mask 0777 gives 0000 | 0600 = 0600, and 0027 gives 0640 | 0600 = 0640. The file
  // is unlinked first so that each mask creates it anew.
  for (mode_t mask : {0027, 0000, 0077, 0777}) {
    SCOPED_TRACE(mask);
    (void)::unlink(path("pellark-install.lock").c_str());
    ::umask(mask);
    {
      auto lock = acquire_install_lock(dir_);
      ASSERT_TRUE(lock);
      // Close-on-exec keeps the lock descriptor from passing to programs started by the process.
      EXPECT_NE(::fcntl(lock->get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    // Checked after the lock has gone out of scope: the file is left in place, and a later
    // acquisition reuses it.
    EXPECT_EQ(mode_of(path("pellark-install.lock")), (0666u & ~mask) | 0600u);
    auto again = acquire_install_lock(dir_);
    EXPECT_TRUE(again);
  }
}

TEST_F(PrivateDir, LockFileContentStaysAsItWas) {
  // The existing lock file is neither truncated nor given a new mode when it is locked.
  write_file(path("pellark-install.lock"), "left by someone\n", 0600);
  {
    auto lock = acquire_install_lock(dir_);
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(read_file(path("pellark-install.lock")), "left by someone\n");
  EXPECT_EQ(mode_of(path("pellark-install.lock")), 0600u);
}

TEST_F(PrivateDir, LockThroughSymbolicLinkIsRefused) {
  write_file(path("target"), "t");
  struct Row {
    const char* target;
  } rows[] = {{"target"}, {"absent"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    (void)::unlink(path("pellark-install.lock").c_str());
    // The link takes the lock file's name and points either at an existing file or at a name that
    // does not exist.
    ASSERT_EQ(::symlink(path(row.target).c_str(), path("pellark-install.lock").c_str()), 0);
    auto lock = acquire_install_lock(dir_);
    ASSERT_THAT(lock, HasError(ErrorKind::Refused, reason::kUnsafeLockFile));
  }
  // Neither case wrote through the link: "absent" was not created and "target" keeps its content.
  EXPECT_FALSE(path_exists(path("absent")));
  EXPECT_EQ(read_file(path("target")), "t");
}

TEST_F(PrivateDir, SecondHolderFailsAtOnceFromAnotherThread) {
  auto held = acquire_install_lock(dir_);
  ASSERT_TRUE(held);
  // The placeholder is a refusal, so an assignment from the thread that did not happen would not
  // pass as the expected Io error.
  Result<UniqueFd> second = Error::refused("not run");
  // The second acquisition runs on another thread of the same process and fails at once with
  // EWOULDBLOCK rather than waiting for the holder.
  std::thread([&] { second = acquire_install_lock(dir_); }).join();
  ASSERT_THAT(second, HasError(ErrorKind::Io, EWOULDBLOCK));

  // Resetting the held descriptor releases the lock, so the next thread gets it.
  held->reset();
  std::thread([&] { second = acquire_install_lock(dir_); }).join();
  EXPECT_TRUE(second);
}

// Seam hooks; plain functions, as the operation table holds pointers.
std::vector<std::string> g_made;
// Hook for the mkdirat seam: it records the path text as given, then makes the directory for real.
int record_mkdir(int dirfd, const char* path, mode_t mode) {
  g_made.emplace_back(path);
  return real_sys_ops().mkdirat(dirfd, path, mode);
}

// Existing levels cost no mkdir; missing ones are made outermost first, each once.
TEST_F(PrivateDir, MakesOnlyTheMissingLevels) {
  struct Row {
    const char* name;
    const char* existing;  // made before, "" for none
    const char* target;
    std::vector<std::string> made;
  };
  // The doubled-slash row shows that the paths made are prefixes of the given text, slashes
  // included, and that "a" already existed and so cost no call.
  const std::vector<Row> rows = {
      {"existing directory", "a/b/c/d", "a/b/c/d", {}},
      {"missing last level", "a/b", "a/b/c", {"a/b/c"}},
      {"three missing levels", "", "a/b/c", {"a", "a/b", "a/b/c"}},
      {"doubled slashes", "a", "a//b//c", {"a//b", "a//b//c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(path("a"));
    // An empty existing string means nothing is made beforehand.
    if (*row.existing) std::filesystem::create_directories(path(row.existing));
    g_made.clear();
    sys_ops().mkdirat = record_mkdir;
    auto status = ensure_private_directory(path(row.target));
    // The seam is restored before the checks so that a failed ASSERT does not leave the hook in
    // place.
    sys_ops() = real_sys_ops();
    ASSERT_TRUE(status);
    std::vector<std::string> expected;
    for (const std::string& made : row.made) expected.push_back(path(made));
    EXPECT_EQ(g_made, expected);
    EXPECT_EQ(mode_of(path(row.target)), 0700u);
  }
}

// What record_fchmod saw of the descriptor it was given: its inode, the requested mode, its
// F_GETFL status flags and whether it is close-on-exec.
struct ModeCall {
  ino_t inode = 0;
  mode_t mode = 0;
  int status_flags = 0;
  bool cloexec = false;
};
std::vector<ModeCall> g_fchmods;
int g_chmods = 0;
int record_fchmod(int fd, mode_t mode) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  g_fchmods.push_back(
      {st.st_ino, mode, ::fcntl(fd, F_GETFL), (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
  return real_sys_ops().fchmod(fd, mode);
}
// Counts chmod calls by path, which the test below expects never to happen.
int count_chmod(const char* path, mode_t mode) {
  ++g_chmods;
  return real_sys_ops().chmod(path, mode);
}

// The mode is set on a descriptor of the directory itself, never by path.
TEST_F(PrivateDir, ModeIsSetThroughTheOpenedDirectory) {
  ASSERT_EQ(::mkdir(path("existing").c_str(), 0755), 0);
  for (const char* name : {"existing", "new"}) {
    SCOPED_TRACE(name);
    g_fchmods.clear();
    g_chmods = 0;
    sys_ops().fchmod = record_fchmod;
    sys_ops().chmod = count_chmod;
    auto status = ensure_private_directory(path(name));
    sys_ops() = real_sys_ops();
    ASSERT_TRUE(status);
    struct stat st {};
    ASSERT_EQ(::lstat(path(name).c_str(), &st), 0);
    // Exactly one fchmod, on the inode now at the path and with mode 0700. It goes through a
    // close-on-exec descriptor opened with O_DIRECTORY and O_NOFOLLOW, and no chmod by path is
    // made.
    ASSERT_EQ(g_fchmods.size(), 1u);
    EXPECT_EQ(g_fchmods[0].inode, st.st_ino);
    EXPECT_EQ(g_fchmods[0].mode, 0700u);
    EXPECT_EQ(g_fchmods[0].status_flags & (O_DIRECTORY | O_NOFOLLOW), O_DIRECTORY | O_NOFOLLOW);
    EXPECT_TRUE(g_fchmods[0].cloexec);
    EXPECT_EQ(g_chmods, 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// A directory we own but may not read still becomes private (root reads it anyway, so the
// refused read is made through the seam).
int refuse_plain_open_of_directories(int dirfd, const char* path, int flags, mode_t mode) {
  // Every O_DIRECTORY open without O_PATH fails with EACCES, so only O_PATH opens of directories
  // get through.
  if ((flags & O_DIRECTORY) && !(flags & O_PATH)) return errno = EACCES, -1;
  return real_sys_ops().openat(dirfd, path, flags, mode);
}

TEST_F(PrivateDir, UnreadableDirectoryBecomesPrivate) {
  // Mode 0300 lets the owner write and search the directory but not read it.
  ASSERT_EQ(::mkdir(path("d").c_str(), 0300), 0);
  sys_ops().openat = refuse_plain_open_of_directories;
  auto status = ensure_private_directory(path("d"));
  sys_ops() = real_sys_ops();
  // The call still succeeds and sets 0700, so it needs no readable open of the directory.
  ASSERT_TRUE(status);
  EXPECT_EQ(mode_of(path("d")), 0700u);
}

// The worst timing a local attacker could get: before every look at the path the real
// directory is there, right after it (and right after it is made) a link to another directory
// has taken its place.
std::string g_race_path;
std::string g_race_spare;  // holds whichever of the two is not at g_race_path
bool g_link_in_place = false;
// RENAME_EXCHANGE swaps the two names in one step, so the race path always holds either the
// directory or the link and never nothing. The flag records which one is there.
void exchange() {
  ASSERT_EQ(
      ::renameat2(AT_FDCWD, g_race_path.c_str(), AT_FDCWD, g_race_spare.c_str(), RENAME_EXCHANGE),
      0);
  g_link_in_place = !g_link_in_place;
}
// Before a call on the race path, the real directory is put back, so the call itself sees a
// directory.
void put_directory_back(const char* path) {
  // The comparison is between a std::string and the text, so only calls that name the full race
  // path trigger it. Calls made through a descriptor with a shorter name do not.
  if (path == g_race_path && g_link_in_place) exchange();
}
void put_link_in(const char* path) {
  struct stat st {};
  // The link goes in only when a real directory is at the path. For the case where the call makes
  // the directory, this first happens right after mkdirat has made it.
  if (path == g_race_path && !g_link_in_place && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
    exchange();
}
int racing_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  put_directory_back(path);
  int rc = real_sys_ops().fstatat(dirfd, path, st, flags);
  // errno is saved because the lstat and renameat2 in the hooks may overwrite the errno of the
  // real call, which the caller reads.
  int saved = errno;
  put_link_in(path);
  errno = saved;
  return rc;
}
int racing_mkdir(int dirfd, const char* path, mode_t mode) {
  put_directory_back(path);
  int rc = real_sys_ops().mkdirat(dirfd, path, mode);
  int saved = errno;
  put_link_in(path);
  errno = saved;
  return rc;
}

TEST_F(PrivateDir, LinkSwappedInAfterTheChecksIsNotFollowed) {
  ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
  g_race_path = path("staging");
  g_race_spare = path("spare");
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "existing directory" : "directory made by the call");
    std::filesystem::remove_all(g_race_path);
    std::filesystem::remove_all(g_race_spare);
    // The spare name starts out as the link to "elsewhere", so the race path first holds either
    // the directory or nothing.
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), g_race_spare.c_str()), 0);
    if (exists) {
      ASSERT_EQ(::mkdir(g_race_path.c_str(), 0755), 0);
    }
    g_link_in_place = false;
    sys_ops().fstatat = racing_fstatat;
    sys_ops().mkdirat = racing_mkdir;
    auto status = ensure_private_directory(g_race_path);
    sys_ops() = real_sys_ops();
    // Even with a link appearing after every look, the call refuses, and "elsewhere" keeps 0755,
    // so no mode was set through the link.
    ASSERT_THAT(status, HasError(ErrorKind::Refused, reason::kUnsafeDirectory));
    EXPECT_EQ(mode_of(path("elsewhere")), 0755u);
  }
}

// Right after the first look at the staging directory, it is moved away and a link to another
// directory put in its place; the lock is still taken in the directory that was looked at.
std::string g_staging;
bool g_staging_swapped = false;
// The swap happens once, on the first fstatat or openat made with AT_FDCWD whose path starts with
// the staging path. That includes the lock path inside it.
void swap_staging_once(int dirfd, const char* path) {
  if (g_staging_swapped || dirfd != AT_FDCWD || !std::string_view(path).starts_with(g_staging))
    return;
  g_staging_swapped = true;
  // The looked-at directory moves to ".looked-at", and the staging name becomes a link to
  // ".other".
  ASSERT_EQ(::rename(g_staging.c_str(), (g_staging + ".looked-at").c_str()), 0);
  ASSERT_EQ(::symlink((g_staging + ".other").c_str(), g_staging.c_str()), 0);
}
int swapping_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  int rc = real_sys_ops().fstatat(dirfd, path, st, flags);
  int saved = errno;
  swap_staging_once(dirfd, path);
  errno = saved;
  return rc;
}
int swapping_openat(int dirfd, const char* path, int flags, mode_t mode) {
  int rc = real_sys_ops().openat(dirfd, path, flags, mode);
  int saved = errno;
  swap_staging_once(dirfd, path);
  errno = saved;
  return rc;
}

TEST_F(PrivateDir, LockIsTakenInTheDirectoryThatWasLookedAt) {
  g_staging = path("staging");
  ASSERT_EQ(::mkdir(g_staging.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((g_staging + ".other").c_str(), 0700), 0);
  g_staging_swapped = false;
  sys_ops().fstatat = swapping_fstatat;
  sys_ops().openat = swapping_openat;
  auto lock = acquire_install_lock(g_staging);
  sys_ops() = real_sys_ops();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(g_staging_swapped);
  // The lock file is in the moved directory and not in the link's target, so the staging path was
  // not resolved again by name after the first look.
  EXPECT_TRUE(path_exists(g_staging + ".looked-at/pellark-install.lock"));
  EXPECT_FALSE(path_exists(g_staging + ".other/pellark-install.lock"));
}

TEST_F(PrivateDir, LockInAStagingDirectoryThatIsALinkIsRefused) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("staging").c_str()), 0);
  auto lock = acquire_install_lock(path("staging"));
  ASSERT_THAT(lock, HasError(ErrorKind::Refused, reason::kUnsafeDirectory));
  // Nothing was created in the link's target.
  EXPECT_FALSE(path_exists(path("real/pellark-install.lock")));
}

}  // namespace
}  // namespace pellark
