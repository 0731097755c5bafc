// The retry rule: its waits, recorded instead of slept (support/recorded_waits.h), with what
// changes on the disk meanwhile done in place of a wait; and the monotonic sleep itself.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/bundle.h"
#include "framework/manifest.h"
#include "framework/retry.h"
#include "support/error_matchers.h"
#include "support/files.h"
#include "support/manifest_xml.h"
#include "support/recorded_waits.h"
#include "support/rows.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace pellark {
namespace {

using namespace std::chrono_literals;
using testing::HasError;
using testing::RecordedWaits;
using testing::TempDir;
using testing::write_file;

using Clock = std::chrono::steady_clock;
using Waits = std::vector<std::chrono::milliseconds>;
const Waits kAllWaits = {333ms, 666ms, 1000ms};
// The first two waits: the third attempt, after both, is the one that succeeds.
const Waits kTwoWaits = {333ms, 666ms};

// The smallest ZIP archive: an end-of-central-directory record with no entries.
const std::string kEmptyZip = testing::zip_archive({});

// A package holding one stored entry "a.AppImage" with `payload`.
std::string appimage_package(const TempDir& dir, const std::string& payload) {
  std::string package = dir / "p.zip";
  testing::write_zip(package, {{"a.AppImage", payload}});
  return package;
}

// Extracts the AppImage entry to `target`.
Status extract(Bundle& bundle, const std::string& target) {
  return extract_entry(bundle, is_appimage_entry, target);
}

// Every attempt after a failure follows exactly one wait, in the order 333, 666, 1000 ms.
TEST(RetryWaits, WaitsAre333Then666Then1000Ms) {
  int attempts = 0;
  RecordedWaits clock([&](int wait) { EXPECT_EQ(attempts, wait); });
  auto result = with_retries([&]() -> Status {
    ++attempts;
    return Error::io(EAGAIN, "always fails");
  });
  EXPECT_THAT(result, HasError(ErrorKind::Io, EAGAIN));
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(clock.waits(), kAllWaits);
}

TEST(RetryWaits, SuccessEndsTheAttempts) {
  RecordedWaits clock;
  int calls = 0;
  auto result = with_retries([&]() -> Result<int> {
    if (++calls < 3) return Error::io(EAGAIN, "not yet");
    return calls;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 3);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.waits(), kTwoWaits);
}

volatile sig_atomic_t g_interruptions = 0;

// A signal that interrupts the sleep twice: the wait still lasts its full time, counted from its
// start, neither cut short nor started afresh after each signal.
TEST(RetryWaits, InterruptedWaitResumesForTheTimeLeft) {
  struct sigaction action {};
  action.sa_handler = [](int) { g_interruptions = g_interruptions + 1; };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  g_interruptions = 0;

  pthread_t sleeper = ::pthread_self();
  std::jthread interrupter([sleeper] {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(150ms);
      ::pthread_kill(sleeper, SIGUSR1);
    }
  });
  auto start = Clock::now();
  sleep_monotonic(500ms);
  auto elapsed = Clock::now() - start;
  interrupter.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);

  // ThreadSanitizer holds signals back and may hand both over as one.
  EXPECT_GE(g_interruptions, 1);
  EXPECT_GE(elapsed, 500ms);
  // Starting afresh after each signal would take 150 + 150 + 500 ms.
  EXPECT_LT(elapsed, 700ms);
}

// Something in the way of the extraction's target: a directory by the target file's name, or a
// file where the target's directory should be. Where it goes away during the second wait, the
// third attempt extracts; where it stays, every wait is spent and the extraction fails.
struct InTheWay {
  const char* name;
  const char* target;   // below the test's directory
  const char* blocker;  // below the test's directory; made before the extraction
  bool blocker_is_directory;
  int removed_at_wait;  // 0: never
  int error;            // 0: extracted
};

const InTheWay kInTheWay[] = {
    {"TargetFileCreationIsRetried", "out/a.AppImage", "out/a.AppImage", true, 2, 0},
    {"TargetFileInTheWayFailsWithIoAfterAllWaits", "out/a.AppImage", "out/a.AppImage", true, 0,
     EISDIR},
    {"TargetDirectoryCreationIsRetried", "file/sub/a.AppImage", "file", false, 2, 0},
    {"UncreatableTargetDirectoryFailsWithIo", "file/sub/a.AppImage", "file", false, 0, ENOTDIR},
};

using testing::PrintTo;

class RetryInTheWay : public ::testing::TestWithParam<InTheWay> {};

TEST_P(RetryInTheWay, Extract) {
  const InTheWay& row = GetParam();
  TempDir dir;
  auto bundle = open_bundle(appimage_package(dir, "payload bytes"));
  ASSERT_TRUE(bundle);
  const std::string blocker = dir / row.blocker;
  if (row.blocker_is_directory) {
    ASSERT_TRUE(std::filesystem::create_directories(blocker));
  } else {
    write_file(blocker, "in the way");
  }
  RecordedWaits clock([&](int wait) {
    if (wait == row.removed_at_wait) {
      ASSERT_EQ(::remove(blocker.c_str()), 0);
    }
  });
  const std::string target = dir / row.target;
  if (row.error == 0) {
    ASSERT_THAT(extract(*bundle, target), testing::IsOk());
    EXPECT_EQ(testing::read_file(target), "payload bytes");
    EXPECT_EQ(clock.waits(), kTwoWaits);
  } else {
    EXPECT_THAT(extract(*bundle, target), HasError(ErrorKind::Io, row.error));
    EXPECT_EQ(clock.waits(), kAllWaits);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RetryInTheWay, ::testing::ValuesIn(kInTheWay),
                         testing::row_name<InTheWay>);

TEST(RetryWaits, ManifestNotUtf8FailsAfterAllWaits) {
  TempDir dir;
  write_file(dir / "sq.version", "<package><id>\xFF</id><version>1.0.0</version></package>");
  RecordedWaits clock;
  EXPECT_THAT(read_manifest_file(dir / "sq.version"), HasError(ErrorKind::NotInstalled));
  EXPECT_EQ(clock.waits(), kAllWaits);
}

// Only the fourth attempt, after the last wait, sees the good text.
TEST(RetryWaits, ManifestReadOnTheLastAttempt) {
  TempDir dir;
  std::string path = dir / "sq.version";
  write_file(path, "\xC3");
  RecordedWaits clock([&](int wait) {
    if (wait == 3) write_file(path, testing::write_manifest_xml("a", "1.0.0"));
  });
  auto m = read_manifest_file(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "a");
  EXPECT_EQ(clock.waits(), kAllWaits);
}

// Were the read retried, the manifest written during the first wait would be found.
TEST(RetryWaits, MissingManifestIsNotRetried) {
  TempDir dir;
  std::string path = dir / "sq.version";
  RecordedWaits clock([&](int) { write_file(path, testing::write_manifest_xml("a", "1.0.0")); });
  EXPECT_THAT(read_manifest_file(path), HasError(ErrorKind::NotInstalled));
  EXPECT_EQ(clock.waits(), Waits{});
}

TEST(RetryWaits, PackageCreatedLaterIsOpened) {
  TempDir dir;
  std::string path = dir / "late-full.nupkg";
  RecordedWaits clock([&](int wait) {
    if (wait == 2) write_file(path, kEmptyZip);
  });
  auto bundle = open_bundle(path);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(find_entry(*bundle, [](std::string_view) { return true; }), std::nullopt);
  EXPECT_EQ(clock.waits(), kTwoWaits);
}

TEST(RetryWaits, MissingPackageFailsWithIo) {
  TempDir dir;
  RecordedWaits clock;
  EXPECT_THAT(open_bundle(dir / "missing-full.nupkg"), HasError(ErrorKind::Io, ENOENT));
  EXPECT_EQ(clock.waits(), kAllWaits);
}

}  // namespace
}  // namespace pellark
