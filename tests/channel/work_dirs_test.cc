// Reclaiming dead installs' work directories: the rule in-process, then which requests apply it
// through the built library.
#include "src/work_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/work_record.h"
#include "support/file_checks.h"
#include "support/installed_layout.h"
#include "support/temp_dir.h"

namespace pellark {
namespace {

using testing::inode_of;
using testing::InstalledLayout;
using testing::kFailure;
using testing::kIdentity;
using testing::names_in;
using testing::path_exists;
using testing::read_file;
using testing::write_file;

// Every path below `dir`, links listed but not entered.
std::set<std::string> tree_of(const std::string& dir) {
  // The iterator's default options list a link to a directory without descending into it. Each
  // path is made relative so trees taken before and after compare directly.
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    paths.insert(entry.path().lexically_relative(dir).string());
  return paths;
}

// Public: the table's set-up functions reach it through a reference.
class WorkDirs : public ::testing::Test {
 public:
  // A fresh temporary root per test. The staging directory and AppImage path in config_ are all
  // that reclaim_work_directories is given.
  void SetUp() override {
    // Held in an optional so TearDown can destroy it at a chosen point.
    temp_.emplace("pellark-work");
    root_ = temp_->path();
    std::filesystem::create_directories(work_root());
    // The outside tree holds what the links in the cases point at; every case checks it is left
    // exactly as before.
    std::filesystem::create_directories(outside() + "/dir");
    write_file(outside() + "/dir/victim", "not ours");
    write_file(outside() + "/file", "not ours either");
    config_.appimage_path = root_ + "/apps/Pellark.AppImage";
    config_.staging_dir = root_ + "/apps/.pellark-updates";
    // The installed AppImage's content and inode are compared after each reclaim.
    write_file(config_.appimage_path, "#!/bin/sh\nexit 0\n# installed\n", 0755);
  }
  void TearDown() override { temp_.reset(); }

  // The work root lies inside the configured staging directory.
  std::string work_root() const { return root_ + "/apps/.pellark-updates/VelopackTemp"; }
  std::string outside() const { return root_ + "/outside"; }
  std::string work(const std::string& name) const { return work_root() + "/" + name; }

  void dir(const std::string& name) const { std::filesystem::create_directories(work(name)); }
  // What an install killed during extraction leaves.
  void dead_install(const std::string& name) const {
    dir(name);
    // A partial next.AppImage is what marks a directory as a dead install in the cases below.
    write_file(work(name) + "/next.AppImage", "#!/bin/sh\npartial", 0644);
  }
  // What an install killed between the swap and its cleanup leaves (or a failed rollback): the
  // replaced AppImage, only reachable from here, with the directory last changed at `when`.
  // `written` (0: now) is when that release's file was written.
  void old_release(const std::string& name, time_t when, time_t written = 0) const {
    dir(name);
    write_file(work(name) + "/previous.AppImage", "#!/bin/sh\n# old release " + name, 0755);
    if (written != 0) set_mtime(work(name) + "/previous.AppImage", written);
    // The directory's time is set last because creating previous.AppImage inside it changed that
    // time. A written of 0 leaves the file at its creation time.
    set_mtime(work(name), when);
  }
  // The same with the install's record: which installation, its place in the order of installs,
  // and whether the copy is a release known to have run.
  void recorded(const std::string& name, uint64_t sequence, bool ran,
                const std::string& appimage = "Pellark.AppImage") const {
    // old_release stamps the directory with now, and writing the record afterwards changes that
    // time again, so recorded directories carry no chosen time.
    old_release(name, ::time(nullptr));
    WorkRecord record;
    record.appimage_name = appimage;
    record.sequence = sequence;
    record.previous_ran = ran;
    record.next_version = "9.9.9";
    // Written with mode 0600 in the text format_work_record produces, the same format the record
    // tests check.
    write_file(work(name) + "/install.record", format_work_record(record), 0600);
  }
  static void set_mtime(const std::string& path, time_t when) {
    // Both access and modification times become when. AT_SYMLINK_NOFOLLOW would change a link's
    // own times rather than its target's.
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  void link(const std::string& target, const std::string& at) const {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  std::optional<testing::TempDir> temp_;
  std::string root_;
  InstallationConfig config_;
};

TEST_F(WorkDirs, ReclaimRule) {
  const time_t now = ::time(nullptr);
  struct Case {
    const char* what;
    std::function<void(WorkDirs&)> setup;
    // The names expected directly under the work root after one reclaim.
    std::set<std::string> left;
  } cases[] = {
      {"dead installs are removed, whatever they hold",
       [](WorkDirs& t) {
         t.dead_install("tmp_a");
         t.dead_install("tmp_b");
         // A hard link to the installed AppImage inside a dead install. Removing the directory
         // unlinks only this name, and the loop checks that the installed file keeps its inode and
         // content.
         ASSERT_EQ(::link(t.config_.appimage_path.c_str(),
                          (t.work("tmp_b") + "/previous.AppImage").c_str()),
                   0);
         t.dir("tmp_c");
         t.dir("tmp_d/nested/deeper");
         write_file(t.work("tmp_d/nested/deeper/file"), "x");
         // A name that is the prefix alone still counts as tmp_*.
         t.dir("tmp_");
       },
       {}},
      {"a link named tmp_* is left alone and not followed",
       [](WorkDirs& t) {
         // Links to the outside tree stay, and that tree is checked unchanged, so neither target
         // was entered or removed.
         t.link(t.outside() + "/dir", t.work("tmp_dirlink"));
         t.link(t.outside() + "/file", t.work("tmp_filelink"));
       },
       {"tmp_dirlink", "tmp_filelink"}},
      {"links inside a dead install are removed as links",
       [](WorkDirs& t) {
         t.dir("tmp_a");
         // A dead install whose entries are links. The directory goes, while the file and
         // directory they point at survive.
         t.link(t.outside() + "/file", t.work("tmp_a/next.AppImage"));
         t.link(t.outside() + "/dir", t.work("tmp_a/sub"));
       },
       {}},
      {"a previous.AppImage that is the installed file is no old release",
       [](WorkDirs& t) {
         t.dir("tmp_a");
         // previous.AppImage shares the installed file's inode, with no next.AppImage beside it.
         // It does not count as an old release, so the directory is removed and the installed file
         // keeps its inode and content.
         ASSERT_EQ(::link(t.config_.appimage_path.c_str(),
                          (t.work("tmp_a") + "/previous.AppImage").c_str()),
                   0);
       },
       {}},
      {"a previous.AppImage that is a link is no old release",
       [](WorkDirs& t) {
         t.dir("tmp_a");
         // A link as previous.AppImage does not count either: the directory goes and the link's
         // target stays.
         t.link(t.outside() + "/file", t.work("tmp_a/previous.AppImage"));
       },
       {}},
      {"one old release is kept", [now](WorkDirs& t) { t.old_release("tmp_a", now); }, {"tmp_a"}},
      {"an old release beside a partial next.AppImage is a dead install",
       [now](WorkDirs& t) {
         t.dead_install("tmp_a");
         write_file(t.work("tmp_a/previous.AppImage"), "old", 0755);
         // The directory's time is reset after the writes, so only the partial next.AppImage
         // decides that this is a dead install.
         set_mtime(t.work("tmp_a"), now);
       },
       {}},
      // Left by an updater from before records: ranked by name alone, never by their times.
      {"of several copies without a record the last name is kept, whatever their times",
       [now](WorkDirs& t) {
         // tmp_a has the newest file time and tmp_z the oldest directory and file times. Yet
         // tmp_z, last of a, c and z by name, is kept.
         t.old_release("tmp_a", now - 10, now + 86400);
         t.old_release("tmp_z", now - 300, now - 400);
         t.old_release("tmp_c", now - 20);
       },
       {"tmp_z"}},
      // Two installs in a row whose start and rollback failed: the second backed up the release
      // the first swapped in, which never started.
      {"a copy known to have run outranks a later one that is not",
       [](WorkDirs& t) {
         // tmp_a, sequence 1, ran; tmp_b, sequence 2, did not. The lower sequence wins because its
         // copy ran.
         t.recorded("tmp_a", 1, true);
         t.recorded("tmp_b", 2, false);
       },
       {"tmp_a"}},
      {"the same, three in a row, whatever the names' order",
       [](WorkDirs& t) {
         // Names run opposite to sequence here, and only the copy that ran survives.
         t.recorded("tmp_z", 1, true);
         t.recorded("tmp_b", 2, false);
         t.recorded("tmp_a", 3, false);
       },
       {"tmp_z"}},
      {"of two copies known to have run the later install's is kept, whatever the times",
       [now](WorkDirs& t) {
         // Among copies that ran, sequence 2 beats sequence 1, although tmp_b's times are set a
         // week back and tmp_a's an hour ahead.
         t.recorded("tmp_a", 1, true);
         t.recorded("tmp_b", 2, true);
         t.recorded("tmp_c", 3, false);
         set_mtime(t.work("tmp_b"), now - 7 * 86400);
         set_mtime(t.work("tmp_b/previous.AppImage"), now - 7 * 86400);
         set_mtime(t.work("tmp_a"), now + 3600);
       },
       {"tmp_b"}},
      {"a recorded copy outranks one without a record",
       [now](WorkDirs& t) {
         // tmp_z has no record and the later name. Yet the recorded tmp_a, though not known to
         // have run, is kept.
         t.old_release("tmp_z", now);
         t.recorded("tmp_a", 1, false);
       },
       {"tmp_a"}},
      {"a record that does not parse counts as none",
       [](WorkDirs& t) {
         t.recorded("tmp_z", 1, true);
         // The overwrite leaves out most keys, so tmp_z counts as unrecorded and loses to tmp_a,
         // even though its record had said it ran.
         write_file(t.work("tmp_z/install.record"), "pellark-work-record=1\nsequence=9\n");
         t.recorded("tmp_a", 1, false);
       },
       {"tmp_a"}},
      {"a recorded copy beside a partial next.AppImage is a dead install",
       [](WorkDirs& t) {
         t.recorded("tmp_a", 1, true);
         // Even a recorded copy that ran is removed once a partial next.AppImage sits beside it.
         write_file(t.work("tmp_a/next.AppImage"), "#!/bin/sh\npartial");
       },
       {}},
      // Stable and beta side by side share the staging directory.
      {"another installation's directories are left alone, whatever they hold",
       [](WorkDirs& t) {
         // Records naming another AppImage mark directories of another installation. They stay
         // even with a partial next.AppImage, while among this installation's own, tmp_a, which
         // ran, beats tmp_b.
         t.recorded("tmp_beta_copy", 5, true, "Pellark-beta.AppImage");
         t.recorded("tmp_beta_dead", 6, true, "Pellark-beta.AppImage");
         write_file(t.work("tmp_beta_dead/next.AppImage"), "#!/bin/sh\npartial");
         t.recorded("tmp_a", 1, true);
         t.recorded("tmp_b", 2, false);
       },
       {"tmp_beta_copy", "tmp_beta_dead", "tmp_a"}},
      {"entries that are not tmp_* directories are left alone",
       [](WorkDirs& t) {
         // keep holds a next.AppImage but lacks the prefix, TMP_upper differs in case, xtmp_a has
         // the prefix elsewhere, and tmp_file is a regular file. Only tmp_dead goes.
         t.dir("keep");
         write_file(t.work("keep/next.AppImage"), "x");
         t.dir("TMP_upper");
         t.dir("xtmp_a");
         write_file(t.work("tmp_file"), "x");
         t.dead_install("tmp_dead");
       },
       {"keep", "TMP_upper", "xtmp_a", "tmp_file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty work root, so no case sees another's directories.
    std::filesystem::remove_all(work_root());
    std::filesystem::create_directories(work_root());
    c.setup(*this);
    // An ASSERT inside a setup returns only from the lambda. A fatal failure is checked here so
    // the loop stops instead of reclaiming a half-built case.
    if (HasFatalFailure()) return;
    // Snapshots are taken after setup, so the comparisons below see only what the reclaim changed.
    const std::set<std::string> outside_before = tree_of(outside());
    const ino_t installed = inode_of(config_.appimage_path);

    reclaim_work_directories(config_);

    EXPECT_EQ(names_in(work_root()), c.left);
    EXPECT_EQ(tree_of(outside()), outside_before);
    EXPECT_EQ(read_file(outside() + "/dir/victim"), "not ours");
    EXPECT_EQ(inode_of(config_.appimage_path), installed);
    EXPECT_EQ(read_file(config_.appimage_path), "#!/bin/sh\nexit 0\n# installed\n");
    // Each surviving previous.AppImage must still hold what old_release wrote for that name;
    // survivors without one are skipped.
    for (const std::string& name : c.left) {
      if (path_exists(work(name) + "/previous.AppImage")) {
        EXPECT_EQ(read_file(work(name) + "/previous.AppImage"), "#!/bin/sh\n# old release " + name);
      }
    }
  }
}

TEST_F(WorkDirs, LinkedWorkRootIsNotEntered) {
  // The work root becomes a link to the outside directory, whose tmp_x looks like a dead install.
  // Reclaiming must leave that file untouched.
  std::filesystem::remove_all(work_root());
  std::filesystem::create_directories(outside() + "/tmp_x");
  write_file(outside() + "/tmp_x/next.AppImage", "x");
  link(outside(), work_root());
  reclaim_work_directories(config_);
  EXPECT_EQ(read_file(outside() + "/tmp_x/next.AppImage"), "x");
}

// Through the library: only requests that took the lock reclaim anything.
class ReclaimingRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // A dead install under the staging directory's work root. The loop calls SetUp again so each
    // case starts with it present.
    std::filesystem::create_directories(dead());
    write_file(dead() + "/next.AppImage", "partial");
  }
  std::string dead() const { return layout_.staging_dir() + "/VelopackTemp/tmp_dead0000000000"; }
  InstalledLayout layout_;
};

TEST_F(ReclaimingRequests, OnlyLockedRequestsReclaim) {
  struct Case {
    const char* what;
    std::vector<std::string> requests;  // empty: the start-up entry
    std::string answer;
    bool reclaims;
  } cases[] = {
      {"identity", {R"({"method":"identity"})"}, kIdentity, false},
      {"start-up entry", {}, "returned", false},
      {"prepare", {R"({"method":"prepare"})"}, kFailure, true},
      {"install", {R"({"method":"install","path":"/nonexistent"})"}, kFailure, true},
      {"unrecognised method", {R"({"method":"Prepare"})"}, kFailure, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The start-up entry runs through bootstrap and answers "returned"; the other cases send their
    // requests through call.
    auto run = c.requests.empty() ? layout_.bootstrap({}) : layout_.call(c.requests);
    // A case with no output stops here and shows stderr.
    ASSERT_FALSE(run.out_lines().empty()) << run.err;
    EXPECT_EQ(run.out_lines().front(), c.answer);
    EXPECT_EQ(path_exists(dead()), !c.reclaims);
  }
}

TEST_F(ReclaimingRequests, LoserOfTheLockReclaimsNothing) {
  // A first identity request must succeed before the lock file is written and taken.
  ASSERT_TRUE(layout_.call({R"({"method":"identity"})"}).exited_with(0));
  write_file(layout_.lock_path(), "");
  int held = ::open(layout_.lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The test holds the exclusive lock, taken without blocking, while the prepare request runs.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto run = layout_.call({R"({"method":"prepare"})"});
  ::close(held);
  // The process that could not take the lock answers only a failure and leaves the dead install in
  // place.
  EXPECT_EQ(run.out_lines(), std::vector<std::string>{kFailure});
  EXPECT_TRUE(path_exists(dead() + "/next.AppImage"));
}

}  // namespace
}  // namespace pellark
