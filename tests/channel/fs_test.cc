// The shared file-system steps: trailing slashes, opening a real directory, EINTR, listings.
#include "src/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "framework/directory.h"
#include "framework/reasons.h"
#include "src/sys_ops.h"
#include "support/error_matchers.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace pellark {
namespace {

using testing::HasError;
using testing::IsOk;

// Only trailing slashes go, but a path of slashes alone keeps one, so "///" gives "/". Inner pairs
// stay, as in "a//b", and "." and ".." are not resolved, so "a/../" gives "a/..". The empty path
// stays empty.
TEST(WithoutTrailingSlashes, Table) {
  const struct {
    std::string path, expected;
  } rows[] = {
      {"", ""},    {"/", "/"},        {"///", "/"},      {"a", "a"},
      {"a/", "a"}, {"a//", "a"},      {"/a/b/", "/a/b"}, {"a//b", "a//b"},
      {"./", "."}, {"/a/./", "/a/."}, {"a/../", "a/.."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(without_trailing_slashes(row.path), row.expected);
  }
}

TEST(OpenRealDirectory, Table) {
  testing::TempDir dir("pellark-fs");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  testing::write_file(dir / "file", "x");
  // "link" points at the real directory "dir", so its refusal shows that a symbolic link is not
  // followed even when its target is a directory.
  ASSERT_EQ(::symlink((dir / "dir").c_str(), (dir / "link").c_str()), 0);
  const struct {
    const char* name;
    int kind;  // 0: opened; 1: "unsafe directory"; 2: Io with `code`
    int code;
  } rows[] = {
      {"dir", 0, 0},
      {"link", 1, 0},
      {"file", 1, 0},
      {"missing", 2, ENOENT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each name is resolved against the temporary directory and opened with plain O_RDONLY and no
    // other flags.
    auto opened = open_real_directory_at(AT_FDCWD, dir / row.name, O_RDONLY);
    if (row.kind == 0) {
      ASSERT_THAT(opened, IsOk());
      // Only O_RDONLY was passed, so the close-on-exec flag seen here was added by
      // open_real_directory_at itself.
      EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
    } else if (row.kind == 1) {
      EXPECT_THAT(opened, HasError(ErrorKind::Refused, reason::kUnsafeDirectory));
    } else {
      EXPECT_THAT(opened, HasError(ErrorKind::Io, row.code));
    }
  }
}

int g_interrupted_opens = 0;
// Hook for the openat seam. The first two calls fail with EINTR without reaching the system, and
// the third and later go to the real openat, so a caller that retries gets one success after two
// interruptions.
int interrupted_twice(int dirfd, const char* path, int flags, mode_t mode) {
  if (++g_interrupted_opens <= 2) return errno = EINTR, -1;
  return real_sys_ops().openat(dirfd, path, flags, mode);
}

TEST(OpenRetrying, StartsAgainAfterAnInterruption) {
  testing::TempDir dir("pellark-fs");
  testing::write_file(dir / "file", "x");
  // The counter is global and outlives each test, so it is reset before the hook is put in.
  g_interrupted_opens = 0;
  sys_ops().openat = interrupted_twice;
  UniqueFd fd = open_retrying(AT_FDCWD, dir / "file", O_RDONLY | O_CLOEXEC);
  // The seam table is shared by every test in the process, so the real operations are put back
  // before any check can end the test.
  sys_ops() = real_sys_ops();
  EXPECT_TRUE(fd);
  // Three calls: the two interrupted ones and the one that opened the file.
  EXPECT_EQ(g_interrupted_opens, 3);
}

TEST(Retrying, CallsAgainOnlyAfterAnInterruption) {
  struct Row {
    std::vector<int> errnos;  // of the failed calls, in order; then the call succeeds
    int calls;
    int error;  // 0: succeeds
  } rows[] = {
      {{}, 1, 0},
      {{EINTR, EINTR}, 3, 0},
      {{EINTR, EIO}, 2, EIO},
      {{EPERM}, 1, EPERM},
  };
  for (const Row& row : rows) {
    int calls = 0;
    // The lambda uses the count of earlier calls as an index into errnos and fails with that errno
    // until the list is used up. For {EINTR, EIO}, the EINTR call is repeated and the EIO call
    // ends it: two calls and an Io error carrying EIO.
    Status status = retrying("call", [&] {
      const auto at = static_cast<size_t>(calls++);
      if (at == row.errnos.size()) return 0;
      errno = row.errnos[at];
      return -1;
    });
    EXPECT_EQ(calls, row.calls);
    if (row.error == 0) {
      EXPECT_THAT(status, IsOk());
    } else {
      EXPECT_THAT(status, HasError(ErrorKind::Io, row.error));
    }
  }
}

TEST(ListDirectory, Table) {
  testing::TempDir dir("pellark-fs");
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
  testing::write_file(dir / "full/a", "x");
  testing::write_file(dir / "full/.b", "x");
  ASSERT_EQ(::mkdir((dir / "full/c").c_str(), 0700), 0);
  const struct {
    const char* what;
    std::string path;
    int flags;
    bool complete;
    std::vector<std::string> names;
  } rows[] = {
      {"empty directory", dir / "empty", O_RDONLY | O_DIRECTORY, true, {}},
      {"entries of every kind, dot-names too",
       dir / "full",
       O_RDONLY | O_DIRECTORY,
       true,
       {".b", "a", "c"}},
      {"a file is no directory", dir / "full/a", O_RDONLY, false, {}},
      {"no descriptor", dir / "missing", O_RDONLY, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // For "missing", open returns -1, so list_directory receives a descriptor holding no file and
    // must answer with an incomplete, empty listing.
    DirectoryListing listing =
        list_directory(UniqueFd(::open(row.path.c_str(), row.flags | O_CLOEXEC)));
    // Entries are sorted because directory order is not fixed. The expected names hold no "." or
    // "..", so those two are left out while other dot-names such as ".b" stay.
    std::ranges::sort(listing.names);
    EXPECT_EQ(listing.complete, row.complete);
    EXPECT_EQ(listing.names, row.names);
  }
}

}  // namespace
}  // namespace pellark
