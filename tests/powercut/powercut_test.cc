// Power cuts under an install, on a real file system: the installation's AppImage lies on ext4 on
// a loop device, mounted with a 30-second journal commit so that only what the updater syncs
// survives. An install is held at one step, the file system is shut down without flushing its
// journal (what a power cut leaves), the process is killed, and after e2fsck and a remount the
// AppImage must be the complete old or the complete new file, and the next locked request must
// work. Needs root; every mount lives in a mount namespace private to the test process.
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/unique_fd.h"
#include "support/appimage_stand_in.h"
#include "support/installed_layout.h"
#include "support/loop_device.h"
#include "support/private_mounts.h"
#include "support/release_package.h"

extern char** environ;

namespace pellark::testing {
namespace {

// From the kernel's ext4 sources; no user-space header carries them.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, __u32);
constexpr __u32 kGoingNoLogFlush = 0x2;  // stop now; the journal is not written out

constexpr const char kMkfs[] = "/usr/sbin/mkfs.ext4";
constexpr const char kFsck[] = "/usr/sbin/e2fsck";
constexpr off_t kImageSize = 64 << 20;
constexpr size_t kAppImageSize = 2 << 20;

struct MountInfo {
  std::string device;  // "major:minor"
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// mountinfo escapes blanks, tabs, newlines and backslashes as three octal digits.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The topmost mount at `mount_point` in this process's namespace, if any.
std::optional<MountInfo> mount_at(const std::string& mount_point) {
  std::ifstream table("/proc/self/mountinfo");
  std::optional<MountInfo> found;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    MountInfo info;
    info.device = device;
    info.mount_point = unescape(point);
    fields >> info.fs_type >> info.source;
    info.source = unescape(info.source);
    // Later lines are mounted on top of earlier ones.
    if (info.mount_point == mount_point) found = info;
  }
  return found;
}

// An ext4 file system in an image file, on a loop device this object attached and holds open.
// The device clears itself when the last user closes it (LO_FLAGS_AUTOCLEAR), so neither a
// failed test nor a crashed one leaves it attached.
class Ext4OnLoop {
 public:
  Ext4OnLoop() = default;
  Ext4OnLoop(const Ext4OnLoop&) = delete;
  Ext4OnLoop& operator=(const Ext4OnLoop&) = delete;
  ~Ext4OnLoop() {
    if (mounted_) (void)unmount();
  }

  // Empty on success, else why not.
  std::string create(const std::string& image, const std::string& target) {
    image_ = image;
    target_ = target;
    {
      UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd) return errno_text("create image");
      if (::ftruncate(fd.get(), kImageSize) != 0) return errno_text("size image");
    }
    HostOptions mkfs;
    mkfs.program = kMkfs;
    // No lazy initialisation: no kernel thread writes to the file system behind the test's back.
    mkfs.args = {"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image};
    HostRun made = run_process(mkfs);
    if (!made.exited_with(0)) return "mkfs.ext4 failed: " + made.out + made.err;
    return attach();
  }

  std::string mount() {
    if (::mount(loop_.path.c_str(), target_.c_str(), "ext4", MS_NOSUID | MS_NODEV, "commit=30") !=
        0)
      return errno_text("mount " + loop_.path);
    mounted_ = true;
    return verify_mount();
  }

  // Cuts the power under the file system: from here on nothing reaches the image, neither data
  // nor the journal. Only after the checks that the path is this object's own file system.
  std::string cut() {
    if (!mounted_) return "refusing to cut: nothing mounted";
    UniqueFd root(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return errno_text("open " + target_);
    std::string why = verify_ours(root.get());
    if (!why.empty()) return "refusing to cut: " + why;
    __u32 flags = kGoingNoLogFlush;
    if (::ioctl(root.get(), kExt4Shutdown, &flags) != 0) return errno_text("EXT4_IOC_SHUTDOWN");
    return "";
  }

  std::string unmount() {
    std::string why = verify_mount();
    if (!why.empty()) return "refusing to unmount: " + why;
    // A killed process may take a moment to let go of its files.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (::umount2(target_.c_str(), UMOUNT_NOFOLLOW) == 0) {
        mounted_ = false;
        return "";
      }
      if (errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string failure = errno_text("umount " + target_);
    // Out of the way at least; the device clears once the last file is closed.
    if (::umount2(target_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) mounted_ = false;
    return failure;
  }

  // Empty when `path` is on this object's mounted file system, else why the cut would be refused.
  std::string refusal(const std::string& path) const {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno_text("open " + path);
    return verify_ours(fd.get());
  }

  // e2fsck's exit status: 0 clean, 1 errors corrected; its output goes to `log`.
  int fsck(std::string& log) {
    HostOptions check;
    check.program = kFsck;
    check.args = {"-fy", loop_.path};
    HostRun run = run_process(check);
    log = run.out + run.err;
    return run.exited ? run.status : 128 + run.status;
  }

 private:
  std::string attach() { return attach_loop_device(image_, &loop_); }

  // Empty when the loop device this object holds still serves this object's image.
  std::string verify_device() const {
    loop_info64 info{};
    if (::ioctl(loop_.fd.get(), LOOP_GET_STATUS64, &info) != 0)
      return errno_text("LOOP_GET_STATUS64");
    struct stat image {};
    if (::stat(image_.c_str(), &image) != 0) return errno_text("stat image");
    if (info.lo_device != image.st_dev || info.lo_inode != image.st_ino)
      return loop_.path + " no longer serves " + image_;
    return "";
  }

  // Empty when `fd` is on the file system mounted from this object's loop device at the target.
  // The device number of the open file is the proof; the mount table must agree.
  std::string verify_ours(int fd) const {
    if (!loop_.fd) return "no loop device attached";
    std::string why = verify_device();
    if (!why.empty()) return why;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_text("fstat");
    if (st.st_dev != loop_.rdev) return target_ + " is not on " + loop_.path;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return errno_text("fstatfs");
    if (fs.f_type != EXT4_SUPER_MAGIC) return target_ + " is not ext4";
    std::optional<MountInfo> mount = mount_at(target_);
    const std::string device =
        std::to_string(major(loop_.rdev)) + ":" + std::to_string(minor(loop_.rdev));
    if (!mount || mount->device != device || mount->source != loop_.path ||
        mount->fs_type != "ext4")
      return "the mount at " + target_ + " is not " + loop_.path + " (" + device + ")";
    return "";
  }

  std::string verify_mount() const { return refusal(target_); }

  std::string image_, target_;
  LoopDevice loop_;
  bool mounted_ = false;
};

// The hold host, started in a process group of its own so that it and the AppImage it may have
// relaunched are killed together. The test process is their subreaper, so nothing outlives it
// unreaped.
class HeldHost {
 public:
  HeldHost() = default;
  HeldHost(const HeldHost&) = delete;
  HeldHost& operator=(const HeldHost&) = delete;
  ~HeldHost() { end(); }

  void start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& settings, const std::string& output) {
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    ASSERT_TRUE(subreaper) << errno_text("PR_SET_CHILD_SUBREAPER");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"APPDIR", "ARGV0", "VELOPACK_FIRSTRUN", "VELOPACK_RESTART",
                             "VELOPACK_DEBUG", "PELLARK_HOLD", "PELLARK_FAIL_START"})
      env.erase(name);
    for (const auto& [name, value] : settings) env[name] = value;
    env["PELLARK_HOLD_FD"] = "3";
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{program};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int held[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0) << errno_text("pipe2");
    UniqueFd write_end(held[1]);
    held_ = UniqueFd(held[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0) << "posix_spawn " << program << ": " << std::strerror(rc);
  }

  // The line the host wrote when it stopped at its hold point; empty when it ended (or took a
  // minute) without getting there.
  std::string wait_until_held() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && line.find('\n') == std::string::npos) {
      pollfd p{held_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t n = ::read(held_.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n > 0) line.append(buffer, static_cast<size_t>(n));
    }
    return line.find('\n') == std::string::npos ? "" : line.substr(0, line.find('\n'));
  }

  // The host's exit status, or -1 when it did not exit normally within a minute.
  int wait_for_exit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -pid_;  // reaped; the group may still hold the relaunched AppImage
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Kills the host's process group and reaps everything that came back to the test.
  void end() {
    if (pid_ == 0) return;
    pid_t group = pid_ > 0 ? pid_ : -pid_;
    (void)::kill(-group, SIGKILL);
    if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t got = ::waitpid(-1, nullptr, WNOHANG);
      if (got < 0) break;  // ECHILD: nothing left
      if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    held_.reset();
  }

 private:
  pid_t pid_ = 0;  // > 0 running, < 0 reaped (its group id negated), 0 none
  UniqueFd held_;
};

enum class Expect { Old, New, Either };

// One step of the install at which the power fails.
struct CutPoint {
  const char* name;
  const char* hold;  // PELLARK_HOLD of the host; empty: the request runs to its end
  bool fail_start;   // the relaunch fails, so the install rolls back
  bool reclaim;      // dead installs' work directories wait, and the request is "prepare"
  Expect expect;     // what the AppImage path must hold after the cut
};

const CutPoint kCutPoints[] = {
    {"ExtractionBegun", "openat:next.AppImage:after", false, false, Expect::Old},
    {"Extracted", "fsync:next.AppImage:before", false, false, Expect::Old},
    {"Synced", "fsync:next.AppImage:after", false, false, Expect::Old},
    {"BackupLinked", "linkat:previous.AppImage:after", false, false, Expect::Old},
    {"Swapped", "renameat:next.AppImage:after", false, false, Expect::Either},
    // Once the new release is being started, the swap has to be on the disk.
    {"Starting", "posix_spawn:*:before", false, false, Expect::New},
    {"RemovingWorkDirectory", "unlinkat:previous.AppImage:after", false, false, Expect::New},
    {"InstallFinished", "", false, false, Expect::New},
    {"RollingBack", "renameat:previous.AppImage:before", true, false, Expect::Either},
    {"RolledBack", "renameat:previous.AppImage:after", true, false, Expect::Either},
    {"RollbackFinished", "", true, false, Expect::Old},
    // The next locked request, in the middle of clearing dead installs' work directories.
    {"Reclaiming", "unlinkat:*:after:2", false, true, Expect::New},
};

void PrintTo(const CutPoint& point, std::ostream* out) {
  *out << point.name;
}

// The installation with its AppImage's directory on a fresh ext4 of its own.
class Ext4Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root for loop devices, mounts and the ext4 shutdown ioctl (CI runs "
                      "as root)";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
      GTEST_SKIP() << "no /dev/loop-control here, so no loop device for the ext4 image";
    ASSERT_EQ(::access(kMkfs, X_OK), 0) << "e2fsprogs missing: run make deps";
    ASSERT_EQ(::access(kFsck, X_OK), 0) << "e2fsprogs missing: run make deps";
    bool forbidden = false;
    const std::string failure = enter_private_mount_namespace(forbidden);
    if (forbidden) GTEST_SKIP() << "no private mount namespace here (" << failure << ")";
    ASSERT_EQ(failure, "");
    host_ = layout_.bin_dir() + "/pellark_hold_host";
    write_file(host_, read_file(PELLARK_HOLD_HOST), 0755);
    ASSERT_EQ(disk_.create(layout_.root() + "/ext4.img", layout_.apps_dir()), "");
    ASSERT_EQ(disk_.mount(), "");

    package_path_ = layout_.root() + "/Pellark-1.1.0-full.nupkg";
    write_package(package_path_,
                  {{"Pellark.nuspec", write_manifest_xml("com.pellark.App", "1.1.0")},
                   {"Pellark.AppImage", new_image_}});
    small_path_ = layout_.root() + "/small";
    write_file(small_path_, "abc");
  }

  std::string install_request() const {
    return package_request("install", describe_package(package_path_), "1.1.0");
  }
  std::string prepare_request() const {
    return package_request("prepare", describe_package(small_path_));
  }
  std::string work_root() const { return layout_.staging_dir() + "/VelopackTemp"; }

  // Makes everything written to the test's file system so far durable.
  void sync_disk() const {
    UniqueFd root(::open(layout_.apps_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    ASSERT_EQ(::syncfs(root.get()), 0) << errno_text("syncfs");
  }

  // Runs one request in the host to its end; its answer lines.
  std::vector<std::string> run_to_end(const std::string& request, int& status) {
    HeldHost host;
    host.start(host_, {request}, {{"APPIMAGE", layout_.appimage_path()}}, output_path());
    status = host.wait_for_exit();
    host.end();
    return answer_lines();
  }

  std::string output_path() const { return layout_.root() + "/host.out"; }
  std::vector<std::string> answer_lines() const {
    HostRun parsed;
    parsed.out = read_file(output_path());
    return parsed.out_lines();
  }
  std::string host_errors() const { return read_file(output_path() + ".err"); }

  // What is below the staging directory, for the log.
  std::string left_in_staging() const {
    std::string out;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(layout_.staging_dir(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      const std::string name = it->path().lexically_relative(layout_.staging_dir()).string();
      out += " " + name;
      if (it->is_regular_file(ignored)) {
        std::string bytes = read_file(it->path());
        out += bytes == old_image_   ? " (old)"
               : bytes == new_image_ ? " (new)"
                                     : " (" + std::to_string(bytes.size()) + " B)";
      }
      if (it->is_directory(ignored)) out += "/";
    }
    return out.empty() ? " (nothing)" : out;
  }

  const std::string old_image_ = appimage_bytes("old", 1, kAppImageSize);
  const std::string new_image_ = appimage_bytes("new", 2, kAppImageSize);
  InstalledLayout layout_;
  Ext4OnLoop disk_;  // after the layout: unmounted and detached before the layout is removed
  std::string host_, package_path_, small_path_;
};

// The guard in front of every cut and unmount: only the test's own file system passes.
TEST_F(Ext4Installation, CutsOnlyItsOwnFileSystem) {
  write_file(layout_.appimage_path(), old_image_, 0755);
  EXPECT_EQ(disk_.refusal(layout_.apps_dir()), "");
  EXPECT_EQ(disk_.refusal(layout_.appimage_path()), "");
  EXPECT_NE(disk_.refusal("/"), "");
  EXPECT_NE(disk_.refusal(layout_.root()), "");
  EXPECT_NE(disk_.refusal(layout_.manifest_path()), "");
  ASSERT_EQ(disk_.unmount(), "");
  // The directory the file system was mounted over is the machine's again.
  EXPECT_NE(disk_.refusal(layout_.apps_dir()), "");
}

class PowerCut : public Ext4Installation, public ::testing::WithParamInterface<CutPoint> {
 protected:
  // An installation updated before, whose earlier installs died and left their work directories:
  // two that each hold only an old release, one that died mid-extraction and one that died
  // between its backup link and its swap. All of it is on the disk before the request.
  void leave_dead_installs() const {
    write_file(layout_.appimage_path(), new_image_, 0755);
    const struct {
      const char* name;
      bool previous;
      size_t next_bytes;
      time_t age;
    } dead[] = {
        {"tmp_older00000000000", true, 0, 200},
        {"tmp_newer00000000000", true, 0, 100},
        {"tmp_partial000000000", false, kAppImageSize / 2, 50},
        {"tmp_unswapped0000000", true, kAppImageSize, 10},
    };
    for (const auto& install : dead) {
      const std::string dir = work_root() + "/" + install.name;
      std::filesystem::create_directories(dir);
      if (install.previous) write_file(dir + "/previous.AppImage", old_image_, 0755);
      if (install.next_bytes != 0)
        write_file(dir + "/next.AppImage", new_image_.substr(0, install.next_bytes), 0755);
      const timespec when[2] = {{::time(nullptr) - install.age, 0},
                                {::time(nullptr) - install.age, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), when, 0), 0) << errno_text("utimensat");
    }
    ASSERT_NO_FATAL_FAILURE(sync_disk());
  }
};

TEST_P(PowerCut, LeavesACompleteAppImageAndAWorkingInstallation) {
  const CutPoint& point = GetParam();
  if (point.reclaim) {
    ASSERT_NO_FATAL_FAILURE(leave_dead_installs());
  } else {
    write_file(layout_.appimage_path(), old_image_, 0755);
    ASSERT_NO_FATAL_FAILURE(sync_disk());
  }

  std::map<std::string, std::string> settings{{"APPIMAGE", layout_.appimage_path()},
                                              {"PELLARK_HOLD", point.hold}};
  if (point.fail_start) settings["PELLARK_FAIL_START"] = "1";
  {
    HeldHost host;  // ended before the unmount, on every path
    ASSERT_NO_FATAL_FAILURE(host.start(
        host_, {point.reclaim ? prepare_request() : install_request()}, settings, output_path()));
    if (*point.hold != '\0') {
      std::string held = host.wait_until_held();
      ASSERT_NE(held, "") << "the install never reached " << point.hold << "; answered "
                          << read_file(output_path()) << host_errors();
    } else {
      ASSERT_EQ(host.wait_for_exit(), 0) << host_errors();
      // A successful install never answers; a rolled-back one fails.
      EXPECT_EQ(answer_lines(),
                point.fail_start ? std::vector<std::string>{kFailure} : std::vector<std::string>{});
    }
    ASSERT_EQ(disk_.cut(), "");
    host.end();
  }
  ASSERT_EQ(disk_.unmount(), "");
  std::string log;
  int fsck = disk_.fsck(log);
  EXPECT_LE(fsck, 1) << log;
  ASSERT_EQ(disk_.mount(), "");

  struct stat st {};
  ASSERT_EQ(::lstat(layout_.appimage_path().c_str(), &st), 0) << "nothing at the AppImage path";
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string now = read_file(layout_.appimage_path());
  const bool is_old = now == old_image_;
  const bool is_new = now == new_image_;
  EXPECT_TRUE(is_old || is_new) << "a partial AppImage of " << now.size() << " bytes";
  if (point.expect == Expect::Old) {
    EXPECT_TRUE(is_old) << "the new AppImage before the swap";
  }
  if (point.expect == Expect::New) {
    EXPECT_TRUE(is_new) << "the old AppImage came back";
  }
  std::printf("cut at %s: AppImage %s, e2fsck %d, staging:%s\n", point.name,
              is_old   ? "old"
              : is_new ? "new"
                       : "partial",
              fsck, left_in_staging().c_str());

  // The next locked request works and clears what the cut install left, keeping at most the one
  // old release that may be the only copy of it.
  int status = -1;
  EXPECT_EQ(run_to_end(prepare_request(), status), std::vector<std::string>{kPrepared})
      << host_errors();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(layout_.appimage_path()), now);
  struct stat installed {};
  ASSERT_EQ(::stat(layout_.appimage_path().c_str(), &installed), 0);
  int kept = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(work_root(), ignored)) {
    const std::string previous = entry.path().string() + "/previous.AppImage";
    struct stat prev {};
    std::set<std::string> names;
    for (const auto& inner : std::filesystem::directory_iterator(entry.path(), ignored))
      names.insert(inner.path().filename().string());
    const bool old_release =
        (names == std::set<std::string>{"previous.AppImage"} ||
         names == std::set<std::string>{"install.record", "previous.AppImage"}) &&
        ::lstat(previous.c_str(), &prev) == 0 && S_ISREG(prev.st_mode) &&
        prev.st_ino != installed.st_ino && read_file(previous) == old_image_;
    EXPECT_TRUE(old_release) << entry.path() << " survived the next locked request";
    kept += old_release;
  }
  EXPECT_LE(kept, 1);
  std::printf("after the next locked request: staging:%s\n", left_in_staging().c_str());
}

INSTANTIATE_TEST_SUITE_P(InstallSteps, PowerCut, ::testing::ValuesIn(kCutPoints),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellark::testing
