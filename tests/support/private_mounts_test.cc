// The private mount namespace every mounting test enters: from the machine's root and from inside
// a chroot, where "/" is no mount point. A mount made there must stay there.
#include "support/private_mounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/rows.h"
#include "support/temp_dir.h"

namespace pellark::testing {
namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// Mount points (field 5) of a mountinfo file, and whether any mount still propagates.
struct MountTable {
  std::vector<std::string> points;
  bool any_shared = false;
};
MountTable read_mount_table(const std::string& file) {
  MountTable table;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    table.points.push_back(point);
    if (line.find(" shared:") != std::string::npos) table.any_shared = true;
  }
  return table;
}

bool holds(const MountTable& table, const std::string& point) {
  return std::find(table.points.begin(), table.points.end(), point) != table.points.end();
}

struct Row {
  const char* name;
  bool chroot;
};
using testing::PrintTo;

class PrivateMounts : public ::testing::TestWithParam<Row> {};

// A child enters the namespace (first chrooted into the test's directory, in one row) and
// mounts a tmpfs on probe/; the parent then reads both mount tables while the child waits.
TEST_P(PrivateMounts, MountsMadeThereStayThere) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for chroot, unshare and mounts (CI runs as root)";
  TempDir dir("pellark-private-mounts");
  const std::string probe = dir.path() + "/probe";
  ASSERT_EQ(::mkdir(probe.c_str(), 0755), 0);
  // What a chroot has.
  ASSERT_EQ(::mkdir((dir.path() + "/tmp").c_str(), 01777), 0);
  int report[2], release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(report[0]);
    ::close(release[1]);
    std::string target = probe;
    std::string said;
    if (GetParam().chroot) {
      if (::chroot(dir.path().c_str()) != 0 || ::chdir("/") != 0) said = "chroot failed";
      target = "/probe";
    }
    bool forbidden = false;
    // Nothing may throw back into the test framework from here: only _exit ends this process.
    try {
      if (said.empty()) said = enter_private_mount_namespace(forbidden);
    } catch (const std::exception& e) {
      said = e.what();
    }
    if (said.empty() && ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k") != 0)
      said = "mount tmpfs failed";
    if (said.empty()) said = "mounted";
    (void)!::write(report[1], said.data(), said.size());
    ::close(report[1]);
    char byte;
    (void)!::read(release[0], &byte, 1);
    (void)::umount2(target.c_str(), MNT_DETACH);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  // Reads until the child closes its end: after it said how it went.
  const std::string said = read_all(report[0]);
  ::close(report[0]);
  const MountTable inside = read_mount_table("/proc/" + std::to_string(child) + "/mountinfo");
  const MountTable outside = read_mount_table("/proc/self/mountinfo");
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  EXPECT_EQ(said, "mounted");
  EXPECT_TRUE(holds(inside, GetParam().chroot ? "/probe" : probe)) << "the child's own mount";
  EXPECT_FALSE(inside.any_shared) << "a mount in the namespace still propagates";
  EXPECT_FALSE(holds(outside, probe)) << "the child's mount reached the test's namespace";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Rows, PrivateMounts,
                         ::testing::Values(Row{"outside a chroot", false},
                                           Row{"inside a chroot", true}),
                         row_name<Row>);

}  // namespace
}  // namespace pellark::testing
