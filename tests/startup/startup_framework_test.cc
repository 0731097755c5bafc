// The start-up run, package scan and cleanup, called directly on real package files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/paths.h"
#include "framework/startup.h"
#include "framework/version.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace pellark {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Creates the parent directories first, so callers can write straight into nested paths such as
// "usr/bin/UpdateNix" or "sub/old-full.nupkg" without preparing them.
void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Only the version varies. The same text serves as the manifest inside each package and as the
// installed manifest written in SetUp.
std::string nuspec(const std::string& version) {
  return "<?xml version=\"1.0\"?><package><metadata><id>com.pellark.App</id><version>" + version +
         "</version><os>linux</os></metadata></package>";
}

// A release package holding only its manifest; an empty version writes a file that is no ZIP.
void write_package(const std::string& path, const std::string& version) {
  // A file that is not an archive has no readable manifest, so the scan does not list it and
  // cleanup never deletes it (see the "notes-full.nupkg" case).
  if (version.empty()) {
    write_text(path, "not a zip archive");
    return;
  }
  // This branch bypasses write_text, so it creates the directories itself before writing the
  // one-entry ZIP.
  fs::create_directories(fs::path(path).parent_path());
  testing::write_zip(path,
                     {{"com.pellark.App.nuspec", nuspec(version), testing::ZipMethod::Deflate}});
}

// Aborts on unparsable text, so a typo in a test table stops the run loudly instead of comparing
// against a default-built Version.
Version version(const char* text) {
  auto v = parse_version(text);
  if (!v) std::abort();
  return *v;
}

// Every file below `dir`, relative and sorted.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> names;
  // Walks recursively so that files in subdirectories show up as relative paths like
  // "sub/old-full.nupkg", proving that scan and cleanup leave them alone. Directories themselves
  // are not recorded.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), dir).string());
  }
  // Sorting makes the comparison with `kept` independent of the directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

// Each case goes through scan, pending lookup and cleanup in that order. `listed` is compared in
// scan order, while `kept` is compared against the sorted survivors.
struct ScanCase {
  const char* what;
  const char* installed;
  std::vector<std::pair<std::string, std::string>> files;  // name, version ("" = no ZIP)
  std::vector<std::string> listed;                         // in the expected order
  std::string pending;                                     // "" = none
  std::vector<std::string> kept;                           // sorted
};

TEST(PackageScan, ScanFindAndCleanTable) {
  // Listed orders follow byte values. '-' (0x2D) sorts before '.' (0x2E), and 'B' (0x42) < '_'
  // (0x5F) < 'a' (0x61) < 0xC3, so the name starting with the two-byte UTF-8 sequence comes last;
  // a signed-char comparison would put it first.
  const std::vector<ScanCase> cases = {
      {"newest above installed is pending; only it and the installed one stay",
       "1.2.0",
       {{"1.1.0-full.nupkg", "1.1.0"},
        {"1.2.0-full.nupkg", "1.2.0"},
        {"1.3.0-full.nupkg", "1.3.0"},
        {"1.4.0-full.nupkg", "1.4.0"}},
       {"1.1.0-full.nupkg", "1.2.0-full.nupkg", "1.3.0-full.nupkg", "1.4.0-full.nupkg"},
       "1.4.0-full.nupkg",
       {"1.2.0-full.nupkg", "1.4.0-full.nupkg"}},
      {"nothing newer: no pending, only the older file goes",
       "1.2.0",
       {{"old-full.nupkg", "1.0.0"}, {"cur-full.nupkg", "1.2.0"}},
       {"cur-full.nupkg", "old-full.nupkg"},
       "",
       {"cur-full.nupkg"}},
      {"equal greatest versions: the last listed wins and both stay",
       "1.0.0",
       {{"b-full.nupkg", "2.0.0"}, {"a-full.nupkg", "2.0.0"}},
       {"a-full.nupkg", "b-full.nupkg"},
       "b-full.nupkg",
       {"a-full.nupkg", "b-full.nupkg"}},
      {"build metadata makes a package newer, a pre-release older",
       "2.0.0",
       {{"beta-full.nupkg", "2.0.0-beta"}, {"build-full.nupkg", "2.0.0+build5"}},
       {"beta-full.nupkg", "build-full.nupkg"},
       "build-full.nupkg",
       {"build-full.nupkg"}},
      {"builds of one release are different versions; the greater wins even when listed first",
       "1.0.0",
       {{"a-full.nupkg", "1.4.0+b"}, {"b-full.nupkg", "1.4.0+a"}},
       {"a-full.nupkg", "b-full.nupkg"},
       "a-full.nupkg",
       {"a-full.nupkg"}},
      {"only case-sensitive matches directly inside count; unreadable ones are never deleted",
       "1.0.0",
       {{".x-full.nupkg", "0.9.0"},
        {"-full.nupkg", "0.9.0"},
        {"X-FULL.NUPKG", "0.9.0"},
        {"x-full.nupkg.tmp", "0.9.0"},
        {"full.nupkg", "0.9.0"},
        {"notes-full.nupkg", ""},
        {"sub/old-full.nupkg", "0.9.0"}},
       {"-full.nupkg", ".x-full.nupkg"},
       "",
       {"X-FULL.NUPKG", "full.nupkg", "notes-full.nupkg", "sub/old-full.nupkg",
        "x-full.nupkg.tmp"}},
      {"matches are visited in unsigned byte order",
       "9.0.0",
       {{"a-full.nupkg", "1.0.0"},
        {"\xc3\xa9-full.nupkg", "1.0.0"},
        {"_-full.nupkg", "1.0.0"},
        {"B-full.nupkg", "1.0.0"}},
       {"B-full.nupkg", "_-full.nupkg", "a-full.nupkg", "\xc3\xa9-full.nupkg"},
       "",
       {}},
  };

  // Every case gets a fresh TempDir, so files from one case never leak into another.
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = join_path(tmp.path(), "packages");
    fs::create_directory(dir);
    for (const auto& [name, ver] : c.files) write_package(join_path(dir, name), ver);

    // Expected paths are built with the same join_path, so the listing is compared as exact
    // strings, not as normalized paths.
    const std::vector<PackageEntry> packages = scan_packages(dir);
    std::vector<std::string> listed;
    for (const PackageEntry& p : packages) listed.push_back(p.path);
    std::vector<std::string> expected_listed;
    for (const std::string& name : c.listed) expected_listed.push_back(join_path(dir, name));
    EXPECT_EQ(listed, expected_listed);

    const Version installed = version(c.installed);
    const std::optional<PackageEntry> pending = find_pending_package(packages, installed);
    if (c.pending.empty()) {
      EXPECT_FALSE(pending.has_value());
    } else {
      // ASSERT keeps the dereference below from running on an empty optional. A failure ends the
      // whole test, skipping the remaining cases.
      ASSERT_TRUE(pending.has_value());
      EXPECT_EQ(pending->path, join_path(dir, c.pending));
    }

    // Cleanup receives only the scanned list, so unlisted files cannot be touched. The pending
    // entry is passed in so it survives alongside the installed version.
    clean_packages_directory(packages, installed, pending);
    EXPECT_EQ(files_below(dir), c.kept);
  }
}

// Read as a glob, "pk[g]*?" would match "pkgX": [g] matches g, * matches nothing, ? matches X.
// Finding only a-full.nupkg shows the path is used as is.
TEST(PackageScan, DirectoryPathIsTakenLiterally) {
  TempDir tmp;
  const std::string literal = join_path(tmp.path(), "pk[g]*?");
  write_package(join_path(literal, "a-full.nupkg"), "1.0.0");
  // Would be found if the directory path were expanded as a pattern.
  write_package(join_path(tmp.path(), "pkgX/b-full.nupkg"), "1.0.0");

  const std::vector<PackageEntry> packages = scan_packages(literal);
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].path, join_path(literal, "a-full.nupkg"));
  EXPECT_EQ(version_text(packages[0].manifest.version), "1.0.0");

  // A directory that does not exist yields an empty list rather than an error.
  EXPECT_TRUE(scan_packages(join_path(tmp.path(), "missing")).empty());
}

// The link points at a 0.5.0 package outside the directory. It is listed (size 1), so its manifest
// was read through the link, and cleanup must then remove the link entry only.
TEST(PackageScan, StaleSymbolicLinkIsRemovedAndItsTargetKept) {
  TempDir tmp;
  const std::string dir = join_path(tmp.path(), "packages");
  const std::string target = join_path(tmp.path(), "elsewhere.nupkg");
  write_package(target, "0.5.0");
  fs::create_directory(dir);
  const std::string link = join_path(dir, "old-full.nupkg");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  const std::vector<PackageEntry> packages = scan_packages(dir);
  ASSERT_EQ(packages.size(), 1u);
  const Version installed = version("1.0.0");
  clean_packages_directory(packages, installed, find_pending_package(packages, installed));

  struct stat st {};
  // lstat inspects the link itself; stat would follow it and report on the target instead.
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(lstat(target.c_str(), &st), 0);
}

// A FIFO opens at once without blocking and is no archive, so it is skipped without the retry
// waits; with a writer holding it open, no read may wait for that writer either. The scan runs in
// a child process under an alarm, so a hang fails the test instead of stalling the suite.
TEST(PackageScan, FifoIsSkippedPromptly) {
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a writer holds the FIFO open" : "no writer");
    TempDir tmp;
    const std::string dir = join_path(tmp.path(), "packages");
    fs::create_directory(dir);
    const std::string fifo = join_path(dir, "x-full.nupkg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_package(join_path(dir, "y-full.nupkg"), "2.0.0");
    // On Linux, opening a FIFO with O_RDWR does not block and counts this process as a writer. A
    // reader of the FIFO then finds a writer present and would wait for data instead of seeing end
    // of file.
    int held = writer ? open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
    ASSERT_TRUE(!writer || held >= 0);

    // Runs in a forked child. SIGALRM after 5 s kills a hung scan with a non-zero status, and
    // _Exit skips destructors so only the computed verdict decides. The 333 ms bound rejects any
    // retry waits, and "listed 1" is matched against the child's stderr.
    EXPECT_EXIT(
        {
          alarm(5);
          const auto start = std::chrono::steady_clock::now();
          const std::vector<PackageEntry> packages = scan_packages(dir);
          const auto elapsed = std::chrono::steady_clock::now() - start;
          clean_packages_directory(packages, version("1.0.0"), std::nullopt);
          const bool only_good = packages.size() == 1 && packages[0].path != fifo;
          std::fprintf(stderr, "listed %zu, %lld ms\n", packages.size(),
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
          std::_Exit(only_good && elapsed < std::chrono::milliseconds(333) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "listed 1");
    // The descriptor was inherited by the child; the parent closes its own copy only after the
    // child has finished.
    if (held >= 0) close(held);
    // Never listed, so never deleted.
    struct stat st {};
    // The child's cleanup acted on the real directory, so the FIFO must still be present here and
    // still be a FIFO.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// A complete installation whose packages directory holds one stale package.
class StartupRun : public ::testing::Test {
 protected:
  // Lays out an updater and a 1.2.0 manifest under usr/bin, plus one 1.0.0 package in the packages
  // directory. Because 1.0.0 is below the installed version, a full run deletes it; the two marker
  // variables show whether the run consumed them.
  void SetUp() override {
    const std::string bin = join_path(tmp_.path(), "usr/bin");
    config_.appimage_path = join_path(tmp_.path(), "Pellark.AppImage");
    config_.updater_path = join_path(bin, "UpdateNix");
    config_.manifest_path = join_path(bin, "sq.version");
    config_.binary_dir = bin;
    config_.framework_packages_dir = join_path(tmp_.path(), "packages");
    // Empty content is enough. IncompleteInstallationChangesNothing shows that an absent updater
    // makes the installation incomplete.
    write_text(config_.updater_path, "");
    write_text(config_.manifest_path, nuspec("1.2.0"));
    stale_ = join_path(config_.framework_packages_dir, "old-full.nupkg");
    write_package(stale_, "1.0.0");
    (void)setenv("VELOPACK_FIRSTRUN", "first", 1);
    (void)setenv("VELOPACK_RESTART", "again", 1);
    (void)unsetenv("VELOPACK_DEBUG");
  }
  // setenv changes this test process, so the variables are cleared to keep later tests from
  // inheriting them.
  void TearDown() override {
    for (const char* name : {"VELOPACK_FIRSTRUN", "VELOPACK_RESTART", "VELOPACK_DEBUG"}) {
      (void)unsetenv(name);
    }
  }
  bool stale_exists() const { return access(stale_.c_str(), F_OK) == 0; }

  TempDir tmp_;
  InstallationConfig config_;
  std::string stale_;
};

// Runs at exit in the hooked process: shows what the start-up run had touched by then.
void report_markers() {
  // Runs during exit of the child, so these values are what the start-up run left behind before it
  // exited.
  const char* first = std::getenv("VELOPACK_FIRSTRUN");
  const char* restart = std::getenv("VELOPACK_RESTART");
  std::fprintf(stderr, "markers:%s:%s\n", first ? first : "(unset)", restart ? restart : "(unset)");
}

// Every case must exit 0 with both markers intact and the stale package present, whatever the
// installation or VELOPACK_DEBUG state. The argument after the hook is not a version and still
// does not prevent the clean exit.
TEST_F(StartupRun, HookArgumentExitsBeforeLookingAtAnything) {
  struct Case {
    const char* what;
    bool installation_complete;
    const char* debug;  // nullptr = unset
  };
  const Case cases[] = {
      {"complete installation", true, nullptr},
      {"nothing installed: the exit comes before the installation check", false, nullptr},
      {"VELOPACK_DEBUG that is not UTF-8 counts as absent", true, "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first brace list holds the program arguments. The installation is a copy of config_ that
    // individual cases can alter.
    StartupConfig run{{"--VeloApp-Updated", "not-a-version"}, config_};
    if (!c.installation_complete) {
      run.installation.updater_path = join_path(tmp_.path(), "absent/UpdateNix");
      run.installation.manifest_path = join_path(tmp_.path(), "absent/sq.version");
    }
    if (c.debug) (void)setenv("VELOPACK_DEBUG", c.debug, 1);
    EXPECT_EXIT(
        {
          (void)std::atexit(report_markers);
          startup_run(run);
        },
        ::testing::ExitedWithCode(0), "markers:first:again");
    // Checked in the parent after the child exited: the surviving file proves the exit came before
    // any cleanup.
    EXPECT_TRUE(stale_exists());
    (void)unsetenv("VELOPACK_DEBUG");
  }
}

// VELOPACK_DEBUG is set with an empty value. The run happens in this process, so an exit on the
// hook argument would end the test; instead it must consume the markers and remove the stale
// package.
TEST_F(StartupRun, DebugValueKeepsGoingAndConsumesMarkers) {
  (void)setenv("VELOPACK_DEBUG", "", 1);
  startup_run({{"--veloapp-install", "1.2.3"}, config_});
  EXPECT_EQ(std::getenv("VELOPACK_FIRSTRUN"), nullptr);
  EXPECT_EQ(std::getenv("VELOPACK_RESTART"), nullptr);
  EXPECT_FALSE(stale_exists());
  EXPECT_NE(std::getenv("VELOPACK_DEBUG"), nullptr);  // never changed
}

// With no arguments and the updater absent, the run returns without touching the markers or the
// packages directory.
TEST_F(StartupRun, IncompleteInstallationChangesNothing) {
  StartupConfig run{{}, config_};
  run.installation.updater_path = join_path(tmp_.path(), "absent/UpdateNix");
  startup_run(run);
  EXPECT_STREQ(std::getenv("VELOPACK_FIRSTRUN"), "first");
  EXPECT_STREQ(std::getenv("VELOPACK_RESTART"), "again");
  EXPECT_TRUE(stale_exists());
}

}  // namespace
}  // namespace pellark
