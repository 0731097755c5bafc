// The install back half in-process: what is on disk after the install ended at each step, the
// identity rule, the validated-descriptor rule and the relaunched program's environment.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/reasons.h"
#include "src/install.h"
#include "src/sys_ops.h"
#include "support/error_matchers.h"
#include "support/fail_nth.h"
#include "support/file_checks.h"
#include "support/installation_config.h"
#include "support/installation_test.h"
#include "support/installed_layout.h"
#include "support/rows.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace pellark {
namespace {

using testing::HasError;

using testing::inode_of;
using testing::names_in;
using testing::path_exists;
using testing::read_file;
using testing::write_file;
using testing::write_manifest_xml;

using testing::kNewAppImage;
using testing::kOldAppImage;
// Executable bits but no interpreter line and no ELF header: exec fails with ENOEXEC.
const std::string kUnrunnableAppImage = "not a program PAYLOAD-MARKER\n";

using testing::ZipEntry;
using testing::ZipMethod;

// A package with stored entries (so a payload byte can be found and damaged).
void write_package(const std::string& path, const std::vector<ZipEntry>& entries) {
  // The payload's bytes have to appear verbatim in the file so that InstallSteps can find
  // PAYLOAD-MARKER in the raw package and flip one byte of it; a row that wants DEFLATE names the
  // method in its ZipEntry.
  testing::write_zip(path, entries);
}

// Fixture for installs run in-process. It records the installed AppImage's inode at setup, so
// expect_old_untouched can tell the original file from an equal copy renamed over it.
class InstallTest : public testing::InstallationTest {
 public:
  InstallTest() : InstallationTest("pellark-install") {}
  void SetUp() override {
    InstallationTest::SetUp();
    // Taken after the base SetUp has laid out the installation, so it is the inode of the release
    // 1.0.0 AppImage that every refusal and rollback must leave in place.
    old_inode_ = inode_of(config_.appimage_path);
  }

  // Rewrites the installed release's manifest. IdentityRule uses it to set the version the package
  // is compared against.
  void install_manifest(const std::string& id, const std::string& version,
                        const std::string& os = "linux", const std::string& arch = "x64") {
    write_file(config_.manifest_path, write_manifest_xml(id, version, os, arch));
  }

  // The entry parameter lets a row store the AppImage under another name, as the letter-case
  // refusal row does with "Pellark.appimage".
  void package(const std::string& payload, const std::string& version = "1.1.0",
               const std::string& id = "com.pellark.App", const std::string& os = "linux",
               const std::string& arch = "x64", const std::string& entry = "Pellark.AppImage") {
    write_package(package_path_, {{"Pellark.nuspec", write_manifest_xml(id, version, os, arch)},
                                  {entry, payload}});
  }

  // Both checks are needed: same content alone would pass a rollback that renamed a copy back, and
  // same inode alone would pass a file rewritten in place.
  void expect_old_untouched() const {
    EXPECT_EQ(inode_of(config_.appimage_path), old_inode_);
    EXPECT_EQ(read_file(config_.appimage_path), kOldAppImage);
  }

  ino_t old_inode_ = 0;
};

// Failing entries for the operation table; plain functions, as the table holds pointers.
// Mode 0755 is the new AppImage's; the private directories' 0700 goes through.
int fail_with_eperm_fchmod(int fd, mode_t mode) {
  if (mode == 0755) return errno = EPERM, -1;
  return real_sys_ops().fchmod(fd, mode);
}
// Installs the new AppImage as 0644 instead of 0755, so every step up to the start works.
// posix_spawn then fails with EACCES and the rollback runs.
int chmod_without_execute(int fd, mode_t mode) {
  return real_sys_ops().fchmod(fd, mode == 0755 ? 0644 : mode);
}
// Fails every fsync. By the order SwapSync logs, the first sync is of a file, so this row fails
// before any rename touches the AppImage.
int fail_with_eio_fsync(int) {
  return errno = EIO, -1;
}
int fail_with_exdev_linkat(int, const char*, int, const char*, int) {
  return errno = EXDEV, -1;
}
int fail_with_exdev_rename(int, const char*, int, const char*) {
  return errno = EXDEV, -1;
}
// posix_spawn reports failure through its return value, not errno, so the stub returns ENOENT
// itself.
int fail_with_enoent_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*,
                           const posix_spawnattr_t*, char* const[], char* const[]) {
  return ENOENT;
}

// Installed tells which AppImage the configured path holds afterwards. Work tells whether the
// install's tmp_ directory under VelopackTemp is gone or kept with previous.AppImage inside.
enum class Installed { Old, New };
enum class Work { NotCreated, Removed, Kept };

struct StateRow {
  const char* name;
  std::string payload;
  // When set, one byte of the stored payload is changed after packaging, so the archive's CRC no
  // longer matches.
  bool damage_payload;
  // Null for rows that run with the real operation table.
  void (*patch)(SysOps&);
  int error;  // expected errno of the Io failure; 0 for success
  Installed installed;
  Work work;
};

// Only the "start and rollback fail" row ends with the new AppImage installed and the work
// directory kept, since that directory then holds the sole copy of the release that ran.
const StateRow kStateRows[] = {
    {"payload CRC mismatch", kNewAppImage, true, nullptr, -1, Installed::Old, Work::Removed},
    {"chmod fails", kNewAppImage, false, [](SysOps& o) { o.fchmod = fail_with_eperm_fchmod; },
     EPERM, Installed::Old, Work::Removed},
    {"fsync fails", kNewAppImage, false, [](SysOps& o) { o.fsync = fail_with_eio_fsync; }, EIO,
     Installed::Old, Work::Removed},
    {"hard link fails", kNewAppImage, false, [](SysOps& o) { o.linkat = fail_with_exdev_linkat; },
     EXDEV, Installed::Old, Work::Removed},
    {"rename fails", kNewAppImage, false, [](SysOps& o) { o.renameat = fail_with_exdev_rename; },
     EXDEV, Installed::Old, Work::Removed},
    {"start fails, rollback succeeds", kUnrunnableAppImage, false, nullptr, ENOEXEC, Installed::Old,
     Work::Removed},
    {"start fails without execute permission, rollback succeeds", kNewAppImage, false,
     [](SysOps& o) { o.fchmod = chmod_without_execute; }, EACCES, Installed::Old, Work::Removed},
    {"start and rollback fail", kNewAppImage, false,
     [](SysOps& o) {
       // Fails the start outright, so every later step is rollback.
       o.posix_spawn = fail_with_enoent_spawn;
       // In SwapSync's logged order, the first renameat moves next.AppImage into place and the
       // second moves previous.AppImage back. Failing the second with EROFS leaves the new release
       // in place.
       o.renameat = testing::fail_nth<&SysOps::renameat>(2, EROFS);
     },
     EROFS, Installed::New, Work::Kept},
    {"success", kNewAppImage, false, nullptr, 0, Installed::New, Work::Removed},
};

using testing::PrintTo;
using testing::row_name;

// One fresh installation per row.
class InstallSteps : public InstallTest, public ::testing::WithParamInterface<StateRow> {};

// Each row patches the table, runs one install and puts the real table back before any assertion.
// A failing ASSERT therefore never leaves a patched entry behind for the next test.
TEST_P(InstallSteps, OnDiskStateMatchesTheStepTheInstallEndedAt) {
  const StateRow& row = GetParam();
  package(row.payload);
  if (row.damage_payload) {
    std::string bytes = read_file(package_path_);
    size_t at = bytes.find("PAYLOAD-MARKER");
    ASSERT_NE(at, std::string::npos);
    // Changing "P" to "X" keeps the length but breaks the CRC. The row's error of -1 asks only for
    // an Io failure, with no particular errno.
    bytes[at] = 'X';
    write_file(package_path_, bytes);
  }
  if (row.patch) row.patch(sys_ops());

  Status result = install();
  sys_ops() = real_sys_ops();

  if (row.error == 0) {
    EXPECT_TRUE(result);
  } else {
    ASSERT_THAT(result, HasError(ErrorKind::Io));
    // A negative row error skips the errno check; only the CRC row uses one.
    if (row.error > 0) {
      EXPECT_EQ(result.error().code, row.error);
    }
  }
  if (row.installed == Installed::Old) {
    expect_old_untouched();
  } else {
    EXPECT_EQ(read_file(config_.appimage_path), row.payload);
    struct stat st {};
    ASSERT_EQ(::lstat(config_.appimage_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A new inode shows the file was renamed into place, not written over the old one.
    EXPECT_NE(st.st_ino, old_inode_);
  }
  std::set<std::string> work_dirs = names_in(work_root());
  if (row.work == Work::Removed) {
    EXPECT_TRUE(work_dirs.empty());
  } else {
    ASSERT_EQ(work_dirs.size(), 1u);
    const std::string& name = *work_dirs.begin();
    // The install names its work directory "tmp_" plus 16 letters or digits. Exactly one must
    // remain when the rollback failed.
    EXPECT_TRUE(std::regex_match(name, std::regex("tmp_[A-Za-z0-9]{16}")));
    std::string work = work_root() + "/" + name;
    struct stat st {};
    ASSERT_EQ(::lstat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Same inode as the original AppImage: the backup is a hard link to the release that ran, not
    // a copy of it.
    EXPECT_EQ(inode_of(work + "/previous.AppImage"), old_inode_);
    EXPECT_EQ(read_file(work + "/previous.AppImage"), kOldAppImage);
  }
  EXPECT_EQ(read_file(package_path_).empty(), false);  // the package is never deleted
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallSteps, ::testing::ValuesIn(kStateRows), row_name<StateRow>);

struct RefusalRow {
  const char* name;
  void (*arrange)(InstallTest&);
  // The missing entry is found only after the work directory exists; it is removed again.
  bool after_work_directory;
  const char* reason;  // of the Failure, or nullptr for another kind
};
// Moves the real AppImage to root_/real.AppImage and puts a symbolic link at the configured path.
// The target may be that file or one that does not exist.
void link_appimage_to(InstallTest& t, const std::string& target) {
  t.package(kNewAppImage);
  ASSERT_EQ(::rename(t.config_.appimage_path.c_str(), (t.root_ + "/real.AppImage").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), t.config_.appimage_path.c_str()), 0);
}
const RefusalRow kRefusalRows[] = {
    {"no AppImage entry, only another letter case",
     [](InstallTest& t) {
       // The entry lookup is case-sensitive, so this package has no AppImage. The miss comes only
       // after the work directory exists, which is why the row's second field is true.
       t.package(kNewAppImage, "1.1.0", "com.pellark.App", "linux", "x64", "Pellark.appimage");
     },
     true, nullptr},
    {"not a ZIP", [](InstallTest& t) { write_file(t.package_path_, "PK\3\4 but not a zip"); },
     false, nullptr},
    {"truncated ZIP",
     [](InstallTest& t) {
       t.package(kNewAppImage);
       std::string bytes = read_file(t.package_path_);
       // Drops the last 30 bytes, so the archive's tail is gone and the package cannot be opened.
       write_file(t.package_path_, bytes.substr(0, bytes.size() - 30));
     },
     false, nullptr},
    {"AppImage is a symbolic link",
     [](InstallTest& t) { link_appimage_to(t, t.root_ + "/real.AppImage"); }, false,
     reason::kNotARegularFile},
    {"AppImage is a dangling symbolic link",
     [](InstallTest& t) { link_appimage_to(t, t.root_ + "/nowhere.AppImage"); }, false,
     reason::kNotARegularFile},
    {"AppImage is a directory",
     [](InstallTest& t) {
       t.package(kNewAppImage);
       ASSERT_EQ(::unlink(t.config_.appimage_path.c_str()), 0);
       ASSERT_EQ(::mkdir(t.config_.appimage_path.c_str(), 0755), 0);
     },
     false, reason::kNotARegularFile},
};
class RefusalBeforeTheWorkDirectory : public InstallTest,
                                      public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalBeforeTheWorkDirectory, LeavesNothingBehind) {
  const RefusalRow& row = GetParam();
  row.arrange(*this);
  struct stat before {};
  // lstat, not stat: the link or directory itself must be unchanged, not what a link points to.
  ASSERT_EQ(::lstat(config_.appimage_path.c_str(), &before), 0);
  Status result = install();
  ASSERT_FALSE(result);
  if (row.reason) {
    EXPECT_STREQ(result.error().reason, row.reason);
  }
  struct stat after {};
  ASSERT_EQ(::lstat(config_.appimage_path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // A refusal found after the work directory was made must remove it again, leaving VelopackTemp
  // empty. Earlier refusals never create VelopackTemp at all.
  if (row.after_work_directory) {
    EXPECT_TRUE(names_in(work_root()).empty());
  } else {
    EXPECT_FALSE(path_exists(work_root()));
  }
  // Only the link rows create real.AppImage. Through the link, the install must not have written
  // the old release.
  if (path_exists(root_ + "/real.AppImage")) {
    EXPECT_EQ(read_file(root_ + "/real.AppImage"), kOldAppImage);
  }
}
INSTANTIATE_TEST_SUITE_P(Rows, RefusalBeforeTheWorkDirectory, ::testing::ValuesIn(kRefusalRows),
                         row_name<RefusalRow>);

int fail_work_directory_mkdir(int dirfd, const char* path, mode_t mode) {
  // Only the work directory's name starts with "tmp_". The staging directory and VelopackTemp are
  // still made by the real call.
  if (std::string_view(path).starts_with("tmp_")) return errno = ENOSPC, -1;
  return real_sys_ops().mkdirat(dirfd, path, mode);
}
// Fails for the work directory only, not for the staging directory or VelopackTemp.
int fail_work_directory_fchmod(int fd, mode_t mode) {
  // readlink does not add a NUL and returns the length, so only the first n bytes are used. A
  // failed readlink (n of -1) falls through to the real fchmod.
  std::string target(4096, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // /proc/self/fd resolves the descriptor back to the directory it names. That is the only way to
  // tell which directory an fchmod is for.
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n > 0 && std::filesystem::path(target.substr(0, static_cast<size_t>(n)))
                   .filename()
                   .string()
                   .starts_with("tmp_"))
    return errno = EPERM, -1;
  return real_sys_ops().fchmod(fd, mode);
}

// The row of the state table where the work directory cannot be made: the AppImage is unchanged
// and nothing is removed, neither what this install made nor what was there before.
struct WorkDirRow {
  const char* name;
  void (*patch)(SysOps&);
  int error;
  size_t new_entries;  // left in VelopackTemp by this install
};
// A failing mkdirat leaves nothing new. A failing fchmod comes after the mkdirat, so its empty
// tmp_ directory is the one new entry.
const WorkDirRow kWorkDirRows[] = {
    {"work directory cannot be created", [](SysOps& o) { o.mkdirat = fail_work_directory_mkdir; },
     ENOSPC, 0},
    {"work directory made, its mode cannot be set",
     [](SysOps& o) { o.fchmod = fail_work_directory_fchmod; }, EPERM, 1},
};
class WorkDirectoryNotMade : public InstallTest,
                             public ::testing::WithParamInterface<WorkDirRow> {};

TEST_P(WorkDirectoryNotMade, RemovesNothing) {
  const WorkDirRow& row = GetParam();
  package(kNewAppImage);
  // Its name has 18 characters after "tmp_", not the 16 of the install's own names. It holds a
  // backup, so its survival shows the failed install removed nothing made before it.
  const std::string earlier = work_root() + "/tmp_left0by0an0earlier";
  std::filesystem::create_directories(earlier);
  write_file(earlier + "/previous.AppImage", kOldAppImage);
  row.patch(sys_ops());

  Status result = install();
  sys_ops() = real_sys_ops();

  ASSERT_THAT(result, HasError(ErrorKind::Io, row.error));
  expect_old_untouched();
  EXPECT_EQ(read_file(earlier + "/previous.AppImage"), kOldAppImage);
  std::set<std::string> entries = names_in(work_root());
  EXPECT_EQ(entries.size(), 1 + row.new_entries);
  for (const std::string& name : entries) {
    // The earlier directory is told apart by its path. Every other entry must be a name this
    // install made and must be empty.
    if (work_root() + "/" + name == earlier) continue;
    EXPECT_TRUE(std::regex_match(name, std::regex("tmp_[A-Za-z0-9]{16}"))) << name;
    EXPECT_TRUE(names_in(work_root() + "/" + name).empty());
  }
  EXPECT_FALSE(read_file(package_path_).empty());
}
INSTANTIATE_TEST_SUITE_P(Rows, WorkDirectoryNotMade, ::testing::ValuesIn(kWorkDirRows),
                         row_name<WorkDirRow>);

struct IdentityRow {
  const char* name;
  std::string installed_version;
  std::string id, version, os, arch, display;
  bool passes;
};
// A row passes only with the same id (exact case), os and architecture, a strictly higher version,
// and a display string equal to the full version text.
const IdentityRow kIdentityRows[] = {
    {"newer", "1.0.0", "com.pellark.App", "1.1.0", "linux", "x64", "1.1.0", true},
    {"other id", "1.0.0", "com.pellark.Other", "1.1.0", "linux", "x64", "1.1.0", false},
    {"id differs in case", "1.0.0", "com.pellark.app", "1.1.0", "linux", "x64", "1.1.0", false},
    {"other os", "1.0.0", "com.pellark.App", "1.1.0", "osx", "x64", "1.1.0", false},
    {"other architecture", "1.0.0", "com.pellark.App", "1.1.0", "linux", "arm64", "1.1.0", false},
    {"equal version", "1.0.0", "com.pellark.App", "1.0.0", "linux", "x64", "1.0.0", false},
    {"older version", "1.0.0", "com.pellark.App", "0.9.9", "linux", "x64", "0.9.9", false},
    {"pre-release of the same version", "1.0.0", "com.pellark.App", "1.0.0-rc.1", "linux", "x64",
     "1.0.0-rc.1", false},
    // Build metadata is the last tie-break: 1.0.0 < 1.0.0+1 < 1.0.0+2.
    {"higher only by build metadata", "1.0.0", "com.pellark.App", "1.0.0+1", "linux", "x64",
     "1.0.0+1", true},
    {"lower only by build metadata", "1.0.0+2", "com.pellark.App", "1.0.0+1", "linux", "x64",
     "1.0.0+1", false},
    {"display version with a v", "1.0.0", "com.pellark.App", "1.1.0", "linux", "x64", "v1.1.0",
     false},
    {"display version without build metadata", "1.0.0", "com.pellark.App", "1.1.0+7", "linux",
     "x64", "1.1.0", false},
    {"display version in full text form", "1.0.0", "com.pellark.App", "1.1.0-beta.2+7", "linux",
     "x64", "1.1.0-beta.2+7", true},
};
class IdentityRule : public InstallTest, public ::testing::WithParamInterface<IdentityRow> {};

TEST_P(IdentityRule, DecidesTheInstall) {
  const IdentityRow& row = GetParam();
  install_manifest("com.pellark.App", row.installed_version);
  package(kNewAppImage, row.version, row.id, row.os, row.arch);
  // The display string is what install passes as the version. It must equal the manifest's version
  // exactly, so "v1.1.0" or a string without the build metadata is refused.
  Status result = install(row.display);
  EXPECT_EQ(static_cast<bool>(result), row.passes);
  if (row.passes) {
    EXPECT_EQ(read_file(config_.appimage_path), kNewAppImage);
  } else {
    expect_old_untouched();
    // Refusal on identity comes before VelopackTemp is created.
    EXPECT_FALSE(path_exists(work_root()));
  }
}
INSTANTIATE_TEST_SUITE_P(Rows, IdentityRule, ::testing::ValuesIn(kIdentityRows),
                         row_name<IdentityRow>);

// The package path is validated once; a file swapped in there afterwards is never installed.
TEST_F(InstallTest, InstallsTheValidatedFileEvenIfThePathIsSwapped) {
  package(kNewAppImage);
  UniqueFd validated(::open(package_path_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(validated);
  std::string validated_copy = root_ + "/validated.nupkg";
  // Renaming keeps the opened inode under another name, so package() below creates a new file at
  // the path. Writing over the same inode would have changed what the descriptor reads.
  ASSERT_EQ(::rename(package_path_.c_str(), validated_copy.c_str()), 0);
  const std::string swapped = "#!/bin/sh\nexit 0\n# swapped in after validation\n";
  package(swapped);

  // The install gets the descriptor, not the path, so it reads the validated file.
  ASSERT_TRUE(install_release(config_, std::move(validated), "1.1.0", running_));
  EXPECT_EQ(read_file(config_.appimage_path), kNewAppImage);
}

// A broken entry of each kind comes first: another id's manifest and an AppImage that cannot run.
// Its local header cannot be read or is not its own, so the install passes over both.
struct HeaderRow {
  const char* name;
  void (*breaks)(ZipEntry&);
};
// Each break makes the entry's local header unreadable or not its own. The row name "local
// signature broken" uses a value one off the ZIP local-header signature 0x04034b50.
const HeaderRow kHeaderRows[] = {
    {"header past the end of the file", [](ZipEntry& e) { e.offset_from_end = 4096; }},
    {"header cut off by the end of the file", [](ZipEntry& e) { e.offset_from_end = -10; }},
    {"local signature broken", [](ZipEntry& e) { e.local_signature = 0x04034b51; }},
    {"local name is another entry's", [](ZipEntry& e) { e.local_name = "Pellark.AppImage"; }},
};
class EntryWithAnUnreadableHeader : public InstallTest,
                                    public ::testing::WithParamInterface<HeaderRow> {};

TEST_P(EntryWithAnUnreadableHeader, IsPassedOver) {
  const HeaderRow& row = GetParam();
  ZipEntry other_manifest{"a.nuspec", write_manifest_xml("com.pellark.Other", "1.1.0")};
  ZipEntry broken{"a.AppImage", kUnrunnableAppImage};
  // Both broken entries come before the good ones. If the install took the other id's manifest it
  // would refuse, and if it took the unrunnable AppImage its start would fail and roll back.
  // Success with kNewAppImage shows both were passed over.
  row.breaks(other_manifest);
  row.breaks(broken);
  write_package(package_path_, {other_manifest,
                                {"Pellark.nuspec", write_manifest_xml("com.pellark.App", "1.1.0")},
                                broken,
                                {"Pellark.AppImage", kNewAppImage}});

  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(config_.appimage_path), kNewAppImage);
  EXPECT_TRUE(names_in(work_root()).empty());
}
INSTANTIATE_TEST_SUITE_P(Rows, EntryWithAnUnreadableHeader, ::testing::ValuesIn(kHeaderRows),
                         row_name<HeaderRow>);

int g_spawns = 0;
int counting_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                   const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  ++g_spawns;
  return real_sys_ops().posix_spawn(pid, path, actions, attr, argv, envp);
}

// Packages whose length and digest are right but whose archive lies: the only AppImage entry's
// header is not one, its data is more or less than it declares, it has no compressed data at all,
// or its two stored sizes differ. Nothing is installed, and the work directory is removed.
struct HostileRow {
  const char* name;
  ZipEntry entry;  // the package's only AppImage entry
};
std::vector<HostileRow> hostile_rows() {
  auto payload = [](ZipEntry e) {
    e.name = "Pellark.AppImage";
    return e;
  };
  // Keeps the real data but declares another uncompressed size.
  auto sized = [&](ZipMethod method, uint64_t declared) {
    ZipEntry e{"", kNewAppImage, method};
    e.size = declared;
    return payload(e);
  };
  // Declares the data but stores no compressed bytes at all.
  auto empty = [&](ZipMethod method) {
    ZipEntry e{"", kNewAppImage, method};
    e.stored_bytes = "";
    return payload(e);
  };
  // What a reader that trusts the uncompressed size reads beyond the data: the next local header.
  const std::string beyond = testing::zip_archive({{"after", ""}}).substr(0, 10);
  // data is the first size bytes of the AppImage; stored_bytes the first compressed bytes. For
  // stored_sizes(131, 141), 131 bytes are stored and 141 declared, and the CRC covers those 131
  // bytes plus beyond's 10, so the CRC alone cannot reject it.
  auto stored_sizes = [&](uint64_t compressed, uint64_t size) {
    ZipEntry e{"", kNewAppImage.substr(0, size)};
    e.stored_bytes = kNewAppImage.substr(0, compressed);
    // The CRC-32 of what that reader would read, so only the sizes tell.
    if (compressed < size)
      e.crc = testing::crc32_of(e.stored_bytes->substr(0, compressed) +
                                beyond.substr(0, size - compressed));
    return payload(e);
  };
  ZipEntry broken = payload({"", kNewAppImage});
  broken.local_signature = 0x04034b51;
  // A runnable program that inflates to 16 MiB more than it declares.
  ZipEntry bomb = sized(ZipMethod::Deflate, kNewAppImage.size());
  bomb.data += std::string(16 << 20, '\0');
  return {
      {"local signature broken", broken},
      {"DEFLATE bomb", bomb},
      {"DEFLATE, declared 10 bytes short", sized(ZipMethod::Deflate, kNewAppImage.size() - 10)},
      {"DEFLATE, declared 10 bytes long", sized(ZipMethod::Deflate, kNewAppImage.size() + 10)},
      {"DEFLATE, no compressed data", empty(ZipMethod::Deflate)},
      {"stored, one byte with no compressed data", stored_sizes(0, 1)},
      {"stored, compressed size 10 larger", stored_sizes(141, 131)},
      {"stored, compressed size 10 smaller", stored_sizes(131, 141)},
  };
}
class HostileArchive : public InstallTest, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(HostileArchive, LeavesTheInstalledAppImageAlone) {
  write_package(package_path_, {{"Pellark.nuspec", write_manifest_xml("com.pellark.App", "1.1.0")},
                                GetParam().entry,
                                {"after", ""}});
  g_spawns = 0;
  sys_ops().posix_spawn = counting_spawn;
  Status result = install();
  sys_ops() = real_sys_ops();
  EXPECT_FALSE(result);
  // Refused before the swap, not rolled back after a failed start.
  EXPECT_EQ(g_spawns, 0);
  expect_old_untouched();
  EXPECT_TRUE(names_in(work_root()).empty());
}
INSTANTIATE_TEST_SUITE_P(Rows, HostileArchive, ::testing::ValuesIn(hostile_rows()),
                         row_name<HostileRow>);

std::vector<std::string> g_spawn_argv;
std::vector<std::string> g_spawn_env;
int record_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  g_spawn_argv.clear();
  g_spawn_env.clear();
  // argv and envp are copied up to their null terminators before the real call, since the
  // install's arrays may not outlive it.
  for (char* const* a = argv; *a; ++a) g_spawn_argv.emplace_back(*a);
  for (char* const* e = envp; *e; ++e) g_spawn_env.emplace_back(*e);
  return real_sys_ops().posix_spawn(pid, path, actions, attr, argv, envp);
}

// The prefix checks below match whole names: "APPIMAGE_EXTRA" must survive although it starts with
// "APPIMAGE". A value containing "APPDIR=" must not cause its entry to be dropped.
TEST_F(InstallTest, RelaunchDropsTheRuntimeVariablesOnlyForTheChild) {
  package(kNewAppImage);
  ASSERT_EQ(::setenv("APPIMAGE", config_.appimage_path.c_str(), 1), 0);
  ASSERT_EQ(::setenv("APPDIR", "/tmp/.mount_test", 1), 0);
  ASSERT_EQ(::setenv("ARGV0", "Pellark.AppImage", 1), 0);
  ASSERT_EQ(::setenv("APPIMAGE_EXTRA", "kept", 1), 0);
  ASSERT_EQ(::setenv("PELLARK_CHILD_MARKER", "APPDIR=kept", 1), 0);
  sys_ops().posix_spawn = record_spawn;

  Status result = install();
  sys_ops() = real_sys_ops();
  ASSERT_TRUE(result);

  // The relaunch passes exactly one argument, the AppImage path.
  EXPECT_EQ(g_spawn_argv, std::vector<std::string>{config_.appimage_path});
  for (const std::string& entry : g_spawn_env) {
    for (const char* name : {"APPIMAGE=", "APPDIR=", "ARGV0="})
      EXPECT_FALSE(entry.starts_with(name)) << entry;
  }
  auto has = [&](const char* entry) {
    return std::find(g_spawn_env.begin(), g_spawn_env.end(), entry) != g_spawn_env.end();
  };
  EXPECT_TRUE(has("APPIMAGE_EXTRA=kept"));
  EXPECT_TRUE(has("PELLARK_CHILD_MARKER=APPDIR=kept"));
  // The install changes only the child's environment; the calling process still sees its own
  // values.
  ASSERT_NE(std::getenv("APPIMAGE"), nullptr);
  EXPECT_EQ(std::string(std::getenv("APPDIR")), "/tmp/.mount_test");
  // Unset so that later tests in this process do not inherit them.
  for (const char* name : {"APPIMAGE", "APPDIR", "ARGV0", "APPIMAGE_EXTRA", "PELLARK_CHILD_MARKER"})
    (void)::unsetenv(name);
}

// The relaunched program starts as if a user had launched it: nothing blocked, nothing ignored,
// whatever the calling thread had set up.
TEST_F(InstallTest, RelaunchedProgramStartsWithAFreshSignalState) {
  const std::string report = root_ + "/signals";
  // Writes to a .part file and then renames it, so the polling loop never reads a half-written
  // report.
  const std::string reporter = "#!/bin/sh\ngrep -E '^Sig(Blk|Ign):' /proc/self/status > '" +
                               report + ".part' && mv '" + report + ".part' '" + report + "'\n";
  package(reporter);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_usr2 {};
  // Signal dispositions are process-wide, so the old ones are saved and put back after the
  // install.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  // Starts as an error, so an ASSERT that returns early from the thread's lambda leaves the
  // install unrun and the check below fails.
  Status result = Error::refused("not run");
  // A UI engine thread that keeps termination signals for itself.
  std::thread([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGCHLD}) sigaddset(&blocked, sig);
    // The signal mask is per thread, and a spawned child inherits the calling thread's mask unless
    // the spawn resets it.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    result = install();
  }).join();
  ASSERT_EQ(::sigaction(SIGPIPE, &old_pipe, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &old_usr2, nullptr), 0);
  ASSERT_TRUE(result);

  // The child is never waited for; its report appears when it has run.
  for (int i = 0; i < 600 && !path_exists(report); ++i) ::usleep(50 * 1000);
  ASSERT_TRUE(path_exists(report)) << "the relaunched program did not report";
  // Both masks all zero: no signal blocked, none ignored, although the caller had six blocked and
  // two ignored.
  EXPECT_EQ(read_file(report), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace pellark
