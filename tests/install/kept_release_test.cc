// The release that last ran is never thrown away: chains of installs whose start and rollback
// fail, an install killed right after its start, a clock stepped back, a release placed by hand.
// Each row runs the library's C interface in a real process (the hold host) with the failures
// injected at its operation table, and checks what is on disk after every process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/file_checks.h"
#include "support/installed_layout.h"
#include "support/release_package.h"
#include "support/rows.h"

namespace pellark::testing {
namespace {

using testing::PrintTo;

constexpr const char kTag[] = "# release ";

std::string release_text(const std::string& version) {
  return std::string("#!/bin/sh\nexit 0\n") + kTag + version + "\n";
}

// The version a release file says it is, "?" for anything else.
std::string version_in(const std::string& path) {
  const std::string text = read_file(path);
  const size_t at = text.find(kTag);
  if (at == std::string::npos) return "?";
  return text.substr(at + sizeof kTag - 1, text.find('\n', at) - at - (sizeof kTag - 1));
}

void set_times(const std::string& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One process of the installation: the release it runs, what it is asked, how its calls fail.
struct Process {
  std::string running;
  std::vector<std::string> requests;  // "install <version>" or "prepare"
  std::map<std::string, std::string> faults;
  std::string appimage = {};  // empty: the layout's AppImage
};

const std::map<std::string, std::string> kBothFail = {{"PELLARK_FAIL_START", "1"},
                                                      {"PELLARK_FAIL_ROLLBACK", "1"}};
const std::map<std::string, std::string> kKilledAfterStart = {
    {"PELLARK_DIE", "posix_spawn:*:after"}};

class KeptReleaseRows;

struct KeptRow {
  const char* name;
  std::function<void(KeptReleaseRows&)> steps;
  const char* last_ran;
};

class KeptReleaseRows : public ::testing::TestWithParam<KeptRow> {
 public:
  void SetUp() override {
    host_ = layout_.bin_dir() + "/pellark_hold_host";
    write_file(host_, read_file(PELLARK_HOLD_HOST), 0755);
    small_ = layout_.root() + "/small";
    write_file(small_, "abc");
    // The installed release was written long before any install.
    place_by_hand("1.0.0", ::time(nullptr) - 86400);
  }

  // A process started from the file at the AppImage path, running `p.running`.
  void run(const Process& p) {
    layout_.write_manifest("com.pellark.App", p.running);
    HostOptions options;
    options.program = host_;
    options.set_env = {{"APPIMAGE", p.appimage.empty() ? layout_.appimage_path() : p.appimage}};
    for (const auto& [name, value] : p.faults) options.set_env.emplace_back(name, value);
    for (const std::string& request : p.requests) {
      if (request == "prepare") {
        options.args.push_back(package_request("prepare", describe_package(small_)));
        continue;
      }
      const std::string version = request.substr(request.find(' ') + 1);
      const std::string package = layout_.root() + "/Pellark-" + version + "-full.nupkg";
      write_package(package, {{"Pellark.nuspec", write_manifest_xml("com.pellark.App", version)},
                              {"Pellark.AppImage", release_text(version)}});
      options.args.push_back(package_request("install", describe_package(package), version));
    }
    HostRun ran = run_process(options);
    ASSERT_FALSE(ran.timed_out) << ran.err;
    ASSERT_TRUE(ran.exited) << ran.err;
    for (const std::string& answer : ran.out_lines())
      ASSERT_NE(answer, kFault) << "the library failed unsafely: " << ran.err;
  }

  // A release downloaded by hand (its file keeps the server's time) and moved over the AppImage.
  void place_by_hand(const std::string& version, time_t server_time, std::string at = {}) {
    const std::string download = layout_.root() + "/download";
    write_file(download, release_text(version), 0755);
    set_times(download, server_time);
    if (at.empty()) at = layout_.appimage_path();
    ASSERT_EQ(::rename(download.c_str(), at.c_str()), 0);
  }

  // The work directory whose kept copy is `version`.
  std::string kept_dir_of(const std::string& version) {
    for (const auto& [dir, kept] : kept_copies())
      if (kept == version) return dir;
    ADD_FAILURE() << "no kept copy of " << version;
    return {};
  }

  // Work directory -> version of its previous.AppImage, for copies other than the installed file.
  std::map<std::string, std::string> kept_copies() {
    std::map<std::string, std::string> kept;
    const std::string root = layout_.staging_dir() + "/VelopackTemp";
    if (!std::filesystem::exists(root)) return kept;
    const ino_t installed = inode_of(layout_.appimage_path());
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      const std::string previous = entry.path().string() + "/previous.AppImage";
      struct stat st {};
      if (::lstat(previous.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino == installed)
        continue;
      kept[entry.path().string()] = version_in(previous);
    }
    return kept;
  }

  // At least one copy of the release that last ran, and at most one kept copy beyond it.
  void expect_invariant(const std::string& last_ran) {
    const std::string installed = version_in(layout_.appimage_path());
    std::string listing = "installed " + installed + ", kept:";
    int beyond = 0;
    bool kept_last = false;
    for (const auto& [dir, version] : kept_copies()) {
      listing += " " + version;
      if (version == last_ran && !kept_last) {
        kept_last = true;
      } else {
        ++beyond;
      }
    }
    EXPECT_TRUE(installed == last_ran || kept_last)
        << "no copy of " << last_ran << " on disk; " << listing;
    EXPECT_LE(beyond, 1) << listing;
  }

  InstalledLayout layout_;
  std::string host_, small_;
};

const KeptRow kRows[] = {
    {"three installs in a row whose start and rollback fail",
     [](KeptReleaseRows& t) {
       t.run({"1.0.0", {"install 1.1.0", "install 1.2.0", "install 1.3.0", "prepare"}, kBothFail});
     },
     "1.0.0"},
    {"an install killed right after its start, then two failures of the started release",
     [](KeptReleaseRows& t) {
       ASSERT_NO_FATAL_FAILURE(t.run({"1.0.0", {"install 1.1.0"}, kKilledAfterStart}));
       ASSERT_NO_FATAL_FAILURE(t.expect_invariant("1.1.0"));
       t.run({"1.1.0", {"install 1.2.0", "prepare"}, kBothFail});
     },
     "1.1.0"},
    {"the clock stepped back an hour between two failed installs",
     [](KeptReleaseRows& t) {
       ASSERT_NO_FATAL_FAILURE(t.run({"1.0.0", {"install 1.1.0", "install 1.2.0"}, kBothFail}));
       // What the second install wrote carries times an hour before the first's.
       const std::string second = t.kept_dir_of("1.1.0");
       ASSERT_FALSE(second.empty());
       for (const auto& entry : std::filesystem::directory_iterator(second))
         ASSERT_NO_FATAL_FAILURE(set_times(entry.path(), ::time(nullptr) - 3600));
       ASSERT_NO_FATAL_FAILURE(set_times(second, ::time(nullptr) - 3600));
       t.run({"1.0.0", {"prepare"}, {}});
     },
     "1.0.0"},
    {"a release placed by hand runs and fails its install twice over",
     [](KeptReleaseRows& t) {
       ASSERT_NO_FATAL_FAILURE(t.run({"1.0.0", {"install 1.1.0"}, kBothFail}));
       ASSERT_NO_FATAL_FAILURE(t.place_by_hand("1.0.5", ::time(nullptr) - 7 * 86400));
       t.run({"1.0.5", {"install 1.2.0", "prepare"}, kBothFail});
     },
     "1.0.5"},
};

TEST_P(KeptReleaseRows, TheReleaseThatLastRanKeepsACopy) {
  GetParam().steps(*this);
  if (HasFatalFailure()) return;
  expect_invariant(GetParam().last_ran);
}
INSTANTIATE_TEST_SUITE_P(Cases, KeptReleaseRows, ::testing::ValuesIn(kRows), row_name<KeptRow>);

// A stable and a beta AppImage side by side share ".pellark-updates": each keeps its own copy,
// and a reclaim by one leaves the other's work directories alone.
TEST_F(KeptReleaseRows, TwoInstallationsSharingTheStagingDirectoryKeepTheirOwnCopies) {
  const std::string beta = layout_.apps_dir() + "/Pellark-beta.AppImage";
  ASSERT_NO_FATAL_FAILURE(place_by_hand("2.0.0", ::time(nullptr) - 86400, beta));
  ASSERT_NO_FATAL_FAILURE(run({"1.0.0", {"install 1.1.0"}, kBothFail}));
  ASSERT_NO_FATAL_FAILURE(run({"2.0.0", {"install 2.1.0"}, kBothFail, beta}));
  auto versions = [&] {
    std::multiset<std::string> kept;
    for (const auto& [dir, version] : kept_copies()) kept.insert(version);
    return kept;
  };
  ASSERT_EQ(versions(), (std::multiset<std::string>{"1.0.0", "2.0.0"}));
  ASSERT_NO_FATAL_FAILURE(run({"1.0.0", {"prepare"}, {}}));
  EXPECT_EQ(versions(), (std::multiset<std::string>{"1.0.0", "2.0.0"}));
  ASSERT_NO_FATAL_FAILURE(run({"2.0.0", {"prepare"}, {}, beta}));
  EXPECT_EQ(versions(), (std::multiset<std::string>{"1.0.0", "2.0.0"}));
  EXPECT_EQ(version_in(layout_.appimage_path()), "1.1.0");
  EXPECT_EQ(version_in(beta), "2.1.0");
}

// The copies a backup outranks go before the swap: an install killed right after its swap leaves
// its own copy alone, so the release it swapped in starts with at most one kept copy beyond it.
TEST_F(KeptReleaseRows, AnInstallKilledAfterItsSwapLeavesOnlyItsOwnCopy) {
  ASSERT_NO_FATAL_FAILURE(run({"1.0.0", {"install 1.1.0"}, kBothFail}));
  ASSERT_NO_FATAL_FAILURE(place_by_hand("1.0.5", ::time(nullptr)));
  ASSERT_NO_FATAL_FAILURE(
      run({"1.0.5", {"install 1.2.0"}, {{"PELLARK_DIE", "renameat:next.AppImage:after"}}}));
  EXPECT_EQ(version_in(layout_.appimage_path()), "1.2.0");
  std::set<std::string> kept;
  for (const auto& [dir, version] : kept_copies()) kept.insert(version);
  EXPECT_EQ(kept, std::set<std::string>{"1.0.5"});
}

}  // namespace
}  // namespace pellark::testing
