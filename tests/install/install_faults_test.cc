// Faults of an install in a hostile process state and on a shared disk: standard descriptors
// closed, owner-only umasks, a relative AppImage path, links swapped in under the install, the
// choice of the kept release, manifests that are not files, and the durability of the swap.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/manifest.h"
#include "framework/reasons.h"
#include "framework/unique_fd.h"
#include "src/identity.h"
#include "src/install.h"
#include "src/install_lock.h"
#include "src/private_dir.h"
#include "src/sys_ops.h"
#include "src/work_dirs.h"
#include "support/error_matchers.h"
#include "support/file_checks.h"
#include "support/installation_config.h"
#include "support/installation_test.h"
#include "support/installed_layout.h"
#include "support/release_package.h"
#include "support/rows.h"
#include "support/temp_dir.h"

namespace pellark::testing {
namespace {

using testing::PrintTo;  // found by the rows' argument-dependent lookup

const std::string kForeignAppImage = "#!/bin/sh\nexit 0\n# planted by another process\n";

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs `body` in a child process and returns its exit status (or 128 + signal); the child has
// `seconds` before it is killed, so a call that blocks for good fails the test instead of
// hanging it.
int in_child(const std::function<int()>& body, unsigned seconds = 30) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class InstallFaults : public InstallationTest {
 public:
  InstallFaults() : InstallationTest("pellark-faults") {}
  void SetUp() override {
    InstallationTest::SetUp();
    std::filesystem::create_directories(outside());
    package(kNewAppImage);
  }

  void package(const std::string& payload, const std::string& version = "1.1.0") {
    write_package(package_path_,
                  {{"Pellark.nuspec", write_manifest_xml("com.pellark.App", version)},
                   {"Pellark.AppImage", payload}});
  }
  std::string outside() const { return root_ + "/outside"; }
};

// ---- Descriptors 0, 1 and 2 -------------------------------------------------------------------

// Whether any of 0, 1, 2 was open at some step of the install; set from the seam.
bool g_stdio_taken = false;
int g_steps_seen = 0;
void look_at_stdio() {
  ++g_steps_seen;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) g_stdio_taken = true;
  }
}
int watching_fsync(int fd) {
  look_at_stdio();
  return real_sys_ops().fsync(fd);
}
int watching_linkat(int a, const char* b, int c, const char* d, int e) {
  look_at_stdio();
  return real_sys_ops().linkat(a, b, c, d, e);
}
int watching_renameat(int a, const char* b, int c, const char* d) {
  look_at_stdio();
  return real_sys_ops().renameat(a, b, c, d);
}
int watching_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                   const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  look_at_stdio();
  return real_sys_ops().posix_spawn(pid, path, actions, attr, argv, envp);
}

// A host may run with 0-2 closed; a file the library opens must not become its standard error,
// or what the host writes there lands in the new AppImage.
TEST_F(InstallFaults, NoDescriptorTheLibraryOpensIsAStandardOne) {
  int status = in_child([&]() -> int {
    UniqueFd package(::open(package_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (package.get() <= 2) return 10;
    for (int fd = 0; fd <= 2; ++fd) (void)::close(fd);

    // The helper itself: a descriptor that lands on 0 moves above 2, close-on-exec.
    int low = ::open("/dev/null", O_RDONLY);
    if (low != 0) return 11;
    int moved = keep_above_stdio(low);
    if (moved <= 2 || !(::fcntl(moved, F_GETFD) & FD_CLOEXEC) || ::fcntl(0, F_GETFD) != -1)
      return 12;
    (void)::close(moved);

    // Descriptors handed back to the caller.
    auto lock = acquire_install_lock(config_.staging_dir);
    if (!lock || lock->get() <= 2) return 13;
    lock->reset();
    auto manifest = read_manifest_file(config_.manifest_path);
    if (!manifest || ::fcntl(0, F_GETFD) != -1) return 14;

    // Every descriptor the install holds while it links, swaps, syncs and starts.
    SysOps& ops = sys_ops();
    ops.fsync = watching_fsync;
    ops.linkat = watching_linkat;
    ops.renameat = watching_renameat;
    ops.posix_spawn = watching_spawn;
    Status result = install_release(config_, std::move(package), "1.1.0", running_);
    if (!result) return 15;
    if (g_steps_seen < 4) return 16;
    return g_stdio_taken ? 17 : 0;
  });
  EXPECT_EQ(status, 0) << "10-12: helper, 13: lock, 14: manifest, 15: install failed, 16: steps "
                          "not seen, 17: a standard descriptor was open during the install";
  EXPECT_TRUE(read_file(config_.appimage_path) == kNewAppImage);
}

// The host writes to its standard error in the instant between the kernel's open of the new
// AppImage (which took descriptor 2) and its move above 2.
int open_with_a_host_write(int dirfd, const char* path, int flags, mode_t mode) {
  int fd = ::openat(dirfd, path, flags, mode);
  if (fd == 2) (void)!::write(2, "host's message\n", 15);
  return keep_above_stdio(fd);
}

TEST_F(InstallFaults, HostWritesToAStandardDescriptorNeverReachTheNewAppImage) {
  int status = in_child([&]() -> int {
    UniqueFd package(::open(package_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (package.get() <= 2) return 10;
    for (int fd = 0; fd <= 2; ++fd) (void)::close(fd);
    // 0 and 1 taken, so the next descriptor opened is 2.
    if (::open("/dev/null", O_RDONLY) != 0 || ::open("/dev/null", O_RDONLY) != 1) return 11;
    sys_ops().openat = open_with_a_host_write;
    Status result = install_release(config_, std::move(package), "1.1.0", running_);
    return result ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(read_file(config_.appimage_path) == kNewAppImage);
}

// ---- Umasks -----------------------------------------------------------------------------------

// Whatever the umask, the directories the updater owns are 0700 and the lock file keeps its
// owner's read and write bits; the rest of its mode is 0666 less the umask.
class UmaskRow : public InstallFaults, public ::testing::WithParamInterface<mode_t> {};

TEST_P(UmaskRow, NoUmaskLocksTheOwnerOut) {
  const mode_t mask = GetParam();
  const mode_t old_mask = ::umask(mask);
  Status installed = Error::refused("not run");
  {
    auto lock = acquire_install_lock(config_.staging_dir);
    ASSERT_TRUE(lock);
    installed = install();
  }
  // The relaunched program lets go of its copy of the lock's descriptor only at its exec's very
  // end, after posix_spawn has returned.
  auto again = acquire_install_lock(config_.staging_dir);
  for (int i = 0; i < 100 && !again && again.error().code == EWOULDBLOCK; ++i) {
    ::usleep(10 * 1000);
    again = acquire_install_lock(config_.staging_dir);
  }
  ::umask(old_mask);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(again) << again.error().code << " " << again.error().reason;
  EXPECT_EQ(mode_of(config_.staging_dir + "/pellark-install.lock"), (0666 & ~mask) | 0600);
  EXPECT_EQ(mode_of(work_root()), 0700u);
  EXPECT_EQ(mode_of(config_.staging_dir), 0700u);
  EXPECT_EQ(mode_of(config_.appimage_path), 0755u);
}
INSTANTIATE_TEST_SUITE_P(Umasks, UmaskRow, ::testing::Values(0000, 0022, 0077, 0777),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "umask_%04o", info.param);
                           return std::string(name);
                         });

// What the umask 0777 of an earlier run left: a lock file of mode 000 and a VelopackTemp of
// mode 000. An ordinary user (root reads and writes through any mode) is not locked out by them.
TEST_F(InstallFaults, WhatAnOwnerOnlyUmaskLeftIsRepairedForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const uid_t nobody = 65534;
  write_file(config_.staging_dir + "/pellark-install.lock", "", 0);
  ASSERT_EQ(::chmod((config_.staging_dir + "/pellark-install.lock").c_str(), 0), 0);
  ASSERT_EQ(::mkdir(work_root().c_str(), 0), 0);
  ASSERT_EQ(::chmod(work_root().c_str(), 0), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
  ASSERT_EQ(::chown(root_.c_str(), nobody, nobody), 0);

  int status = in_child([&]() -> int {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0)
      return 10;
    ::umask(0777);
    auto lock = acquire_install_lock(config_.staging_dir);
    if (!lock) return 11;
    UniqueFd package(::open(package_path_.c_str(), O_RDONLY | O_CLOEXEC));
    return install_release(config_, std::move(package), "1.1.0", running_) ? 0 : 12;
  });
  EXPECT_EQ(status, 0) << "10: could not become nobody, 11: lock refused, 12: install failed";
  EXPECT_EQ(mode_of(config_.staging_dir + "/pellark-install.lock"), 0600u);
  EXPECT_EQ(mode_of(work_root()), 0700u);
  EXPECT_TRUE(read_file(config_.appimage_path) == kNewAppImage);
}

// ---- An AppImage directory that cannot be read ------------------------------------------------

int fail_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
               char* const[], char* const[]);

int g_syncfs_calls = 0;
int counting_syncfs(int fd) {
  ++g_syncfs_calls;
  return real_sys_ops().syncfs(fd);
}

// Mode 0300: writable and searchable, not readable. "identity" says an install can replace the
// AppImage there, and an install does, syncing the directory's file system instead of the
// directory it cannot open for reading; a failed start is rolled back the same way.
TEST_F(InstallFaults, AnAppImageDirectoryThatCannotBeReadIsInstalledIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user (root reads any mode)";
  const uid_t nobody = 65534;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
  ASSERT_EQ(::chown(root_.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod((root_ + "/apps").c_str(), 0300), 0);

  for (const bool start_fails : {true, false}) {
    SCOPED_TRACE(start_fails ? "start fails" : "start works");
    int status = in_child([&]() -> int {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0)
        return 10;
      if (::open((root_ + "/apps").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0) return 11;
      auto identity = installation_identity(config_);
      if (!identity || !identity->install) return 12;
      g_syncfs_calls = 0;
      sys_ops().syncfs = counting_syncfs;
      if (start_fails) sys_ops().posix_spawn = fail_spawn;
      UniqueFd package(::open(package_path_.c_str(), O_RDONLY | O_CLOEXEC));
      Status result = install_release(config_, std::move(package), "1.1.0", running_);
      if (static_cast<bool>(result) == start_fails) return 13;
      // Swap, then the rollback.
      return g_syncfs_calls == (start_fails ? 2 : 1) ? 0 : 14;
    });
    EXPECT_EQ(status, 0) << "10: could not become nobody, 11: the directory could be read, 12: "
                            "identity said no, 13: the install's result, 14: syncs of the file "
                            "system";
    EXPECT_TRUE(read_file(config_.appimage_path) == (start_fails ? kOldAppImage : kNewAppImage));
    EXPECT_EQ(names_in(work_root()), std::set<std::string>{});
  }
}

// ---- A relative AppImage path -----------------------------------------------------------------

TEST_F(InstallFaults, RelativeAppImagePathIsRefusedBeforeTheWorkDirectory) {
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(root_ + "/apps");
  config_.appimage_path = "Pellark.AppImage";
  Status result = install();
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().reason, "relative AppImage path");
  EXPECT_TRUE(read_file(root_ + "/apps/Pellark.AppImage") == kOldAppImage);
  EXPECT_FALSE(path_exists(work_root()));
}

// ---- Links swapped in under the install -------------------------------------------------------

// Planted links: the work directory would land in their target.
struct PlantedRow {
  const char* name;
  void (*plant)(InstallFaults&);
};
const PlantedRow kPlantedRows[] = {
    {"VelopackTemp is a link to another directory",
     [](InstallFaults& t) { ASSERT_EQ(::symlink(t.outside().c_str(), t.work_root().c_str()), 0); }},
    {"VelopackTemp is a dangling link",
     [](InstallFaults& t) {
       ASSERT_EQ(::symlink((t.outside() + "/absent").c_str(), t.work_root().c_str()), 0);
     }},
    {"the staging directory is a link to another directory",
     [](InstallFaults& t) {
       std::filesystem::remove_all(t.config_.staging_dir);
       ASSERT_EQ(::symlink(t.outside().c_str(), t.config_.staging_dir.c_str()), 0);
     }},
};
class LinkPlantedInAdvance : public InstallFaults,
                             public ::testing::WithParamInterface<PlantedRow> {};

TEST_P(LinkPlantedInAdvance, IsRefused) {
  GetParam().plant(*this);
  const ino_t installed = inode_of(config_.appimage_path);
  Status result = install();
  ASSERT_THAT(result, HasError(ErrorKind::Refused, reason::kUnsafeDirectory));
  EXPECT_EQ(names_in(outside()), std::set<std::string>{});
  EXPECT_EQ(inode_of(config_.appimage_path), installed);
  EXPECT_TRUE(read_file(config_.appimage_path) == kOldAppImage);
}
INSTANTIATE_TEST_SUITE_P(Rows, LinkPlantedInAdvance, ::testing::ValuesIn(kPlantedRows),
                         row_name<PlantedRow>);

// Right after the new AppImage is synced, another process of the same user moves a directory
// of the install away and puts a link to its own copy of it in its place, with its own
// "next.AppImage" in the work directory's name.
std::string g_swap_path;  // the directory swapped for a link
std::string g_work_root;
std::string g_foreign;  // where the link points
bool g_swapped = false;
int swapping_fsync(int fd) {
  int rc = real_sys_ops().fsync(fd);
  if (g_swapped) return rc;
  g_swapped = true;
  std::string work_name = *names_in(g_work_root).begin();
  std::string relative = std::filesystem::path(g_work_root)
                             .lexically_relative(g_swap_path)
                             .lexically_normal()
                             .string();
  std::string foreign_work = g_foreign + "/" + (relative == "." ? "" : relative + "/") + work_name;
  std::filesystem::create_directories(foreign_work);
  write_file(foreign_work + "/next.AppImage", kForeignAppImage, 0755);
  EXPECT_EQ(::rename(g_swap_path.c_str(), (g_swap_path + ".moved").c_str()), 0);
  EXPECT_EQ(::symlink(g_foreign.c_str(), g_swap_path.c_str()), 0);
  return rc;
}

class LinkSwappedIn : public InstallFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkSwappedIn, DuringTheInstallIsNotFollowed) {
  const bool staging = GetParam();
  g_work_root = work_root();
  g_swap_path = staging ? config_.staging_dir : work_root();
  g_foreign = outside() + "/copy";
  g_swapped = false;
  sys_ops().fsync = swapping_fsync;
  Status result = install();
  sys_ops() = real_sys_ops();
  ASSERT_TRUE(g_swapped);
  ASSERT_TRUE(result);
  EXPECT_TRUE(read_file(config_.appimage_path) == kNewAppImage);
  // The backup link went to the directory that was made, not through the link.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(g_foreign))
    EXPECT_NE(entry.path().filename(), "previous.AppImage") << entry.path();
}
INSTANTIATE_TEST_SUITE_P(Directories, LinkSwappedIn, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "staging_directory_swapped"
                                                         : "VelopackTemp_swapped");
                         });

// ---- The kept release -------------------------------------------------------------------------

int g_renames = 0;
int fail_every_second_rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (++g_renames % 2 == 0) return errno = EROFS, -1;
  return real_sys_ops().renameat(from_dir, from, to_dir, to);
}
int fail_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
               char* const[], char* const[]) {
  return ENOENT;
}

// 1.0.0 runs; it installs 1.1.0, whose start and rollback fail, then 1.2.0, the same. The copy of
// 1.0.0 (the one still running) is what the next locked request keeps, not 1.1.0, which never
// started.
TEST_F(InstallFaults, TwoDoubleFailuresInARowKeepTheReleaseThatRan) {
  const std::string v11 = kNewAppImage + "# 1.1.0\n";
  const std::string v12 = kNewAppImage + "# 1.2.0\n";
  g_renames = 0;
  for (const auto& [version, payload] : {std::pair{"1.1.0", v11}, std::pair{"1.2.0", v12}}) {
    SCOPED_TRACE(version);
    reclaim_work_directories(config_);  // as the locked request does first
    package(payload, version);
    sys_ops().renameat = fail_every_second_rename;
    sys_ops().posix_spawn = fail_spawn;
    Status result = install(version);
    sys_ops() = real_sys_ops();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EROFS);
    EXPECT_TRUE(read_file(config_.appimage_path) == payload);
  }
  ASSERT_EQ(names_in(work_root()).size(), 2u);

  reclaim_work_directories(config_);
  std::set<std::string> left = names_in(work_root());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(read_file(work_root() + "/" + *left.begin() + "/previous.AppImage") == kOldAppImage);
}

// ---- Manifests that are not files -------------------------------------------------------------

TEST_F(InstallFaults, ManifestThatIsAFifoOrADeviceDoesNotBlockIdentity) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  std::vector<Row> rows = {
      {"FIFO without a writer",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Not under a sanitizer: its reserved shadow memory leaves nothing below the limit set here.
  rows.push_back({"link to an endless device",
                  [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)::unlink(config_.manifest_path.c_str());
    row.make(config_.manifest_path);
    int status = in_child(
        [&]() -> int {
          // An endless read would otherwise take the machine's memory with it.
          rlimit limit{1ul << 30, 1ul << 30};
          (void)::setrlimit(RLIMIT_AS, &limit);
          auto manifest = read_manifest_file(config_.manifest_path);
          return !manifest && manifest.error().kind == ErrorKind::NotInstalled ? 0 : 1;
        },
        20);
    EXPECT_EQ(status, 0) << (status == 128 + SIGALRM ? "the read blocked" : "");
  }
}

// ---- Durability of the outcome ----------------------------------------------------------------

// The order of the steps that decide what a power cut leaves: "sync-file", "sync-dir:DIR" (the
// AppImage's directory), "sync-dir:WORK" (any other: the work directory), "rename", "spawn".
std::vector<std::string> g_events;
ino_t g_appimage_dir = 0;
int g_fail_dir_sync = 0;  // errno for the AppImage directory's first sync, 0 for none
int logging_fsync(int fd) {
  struct stat st {};
  (void)::fstat(fd, &st);
  if (S_ISDIR(st.st_mode)) {
    const bool appimage_dir = st.st_ino == g_appimage_dir;
    g_events.push_back(appimage_dir ? "sync-dir:DIR" : "sync-dir:WORK");
    if (appimage_dir) {
      if (int err = std::exchange(g_fail_dir_sync, 0); err != 0) return errno = err, -1;
    }
  } else {
    g_events.push_back("sync-file");
  }
  return real_sys_ops().fsync(fd);
}
int logging_renameat(int a, const char* b, int c, const char* d) {
  g_events.push_back(std::string("rename:") + b);
  return real_sys_ops().renameat(a, b, c, d);
}
bool g_spawn_fails = false;
int logging_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  g_events.push_back("spawn");
  if (g_spawn_fails) return ENOENT;
  return real_sys_ops().posix_spawn(pid, path, actions, attr, argv, envp);
}

struct SyncRow {
  const char* name;
  bool spawn_fails;
  int dir_sync_error;
  std::vector<std::string> events;
  bool new_installed;
};
// Before the swap: the record, the new AppImage, then the work directory with the record's and
// the backup's entries.
const SyncRow kSyncRows[] = {
    {"success: synced before the new release starts",
     false,
     0,
     {"sync-file", "sync-file", "sync-dir:WORK", "rename:next.AppImage", "sync-dir:DIR", "spawn"},
     true},
    {"failed start: the rollback synced too",
     true,
     0,
     {"sync-file", "sync-file", "sync-dir:WORK", "rename:next.AppImage", "sync-dir:DIR", "spawn",
      "rename:previous.AppImage", "sync-dir:DIR"},
     false},
    {"a swap that cannot be synced is rolled back, nothing started",
     false,
     EIO,
     {"sync-file", "sync-file", "sync-dir:WORK", "rename:next.AppImage", "sync-dir:DIR",
      "rename:previous.AppImage", "sync-dir:DIR"},
     false},
};
class SwapSync : public InstallFaults, public ::testing::WithParamInterface<SyncRow> {};

TEST_P(SwapSync, SwapAndRollbackAreSyncedInTheAppImageDirectory) {
  const SyncRow& row = GetParam();
  g_appimage_dir = inode_of(root_ + "/apps");
  const ino_t old_inode = inode_of(config_.appimage_path);
  g_events.clear();
  g_spawn_fails = row.spawn_fails;
  g_fail_dir_sync = row.dir_sync_error;
  sys_ops().fsync = logging_fsync;
  sys_ops().renameat = logging_renameat;
  sys_ops().posix_spawn = logging_spawn;
  Status result = install();
  sys_ops() = real_sys_ops();
  EXPECT_EQ(g_events, row.events);
  EXPECT_EQ(static_cast<bool>(result), row.new_installed);
  if (row.new_installed) {
    EXPECT_TRUE(read_file(config_.appimage_path) == kNewAppImage);
  } else {
    EXPECT_EQ(inode_of(config_.appimage_path), old_inode);
    EXPECT_TRUE(read_file(config_.appimage_path) == kOldAppImage);
    if (row.dir_sync_error != 0) {
      EXPECT_EQ(result.error().code, row.dir_sync_error);
    }
  }
  EXPECT_EQ(names_in(work_root()), std::set<std::string>{});
}
INSTANTIATE_TEST_SUITE_P(Rows, SwapSync, ::testing::ValuesIn(kSyncRows), row_name<SyncRow>);

}  // namespace
}  // namespace pellark::testing
