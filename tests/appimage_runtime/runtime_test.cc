// The AppImage runtime in a file made by packaging/make-appimage: the file layout other AppImage
// tools rely on, what AppRun is given, the fallback to extraction, the runtime's own options,
// signals, and that no mount, temporary directory or reader of the image outlives the runtime.
// The runtime runs with a PATH that holds nothing but fusermount3 (or nothing at all where it
// extracts): it needs no squashfs program of any kind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/installed_layout.h"
#include "support/private_mounts.h"

// POSIX leaves the declaration of environ to the program; child_environment copies from it.
extern char** environ;

namespace pellark::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The packer script in the source tree and the runtime binary it puts at the front of every file;
// both paths come from the build.
const std::string kMakeAppImage = std::string(PELLARK_SOURCE_DIR) + "/packaging/make-appimage";
const std::string kRuntime = PELLARK_APPIMAGE_RUNTIME;

// Reports what it was given to $REPORT (renamed into place when complete), then does what its
// first argument asks.
const char kAppRun[] = R"sh(#!/bin/sh
# The runtime ran with a bare PATH; the tools this script uses are found through the test's own.
[ -n "$APPRUN_PATH" ] && PATH=$APPRUN_PATH
# Before the report, which tells the test that SIGTERM may come.
[ "$1" = --trap-term ] && trap 'echo TERM >"$REPORT.term"; exit 3' TERM
# A process left running that goes on reading the image from its working directory inside it,
# once $REPORT.go exists; also from a mount namespace of its own ($PRIVATE_MOUNTS runs it there).
if [ "$1" = --leave-child ]; then
  reader='cd "$APPDIR" || exit 1; : >"$REPORT.in"
    while [ ! -e "$REPORT.go" ]; do sleep 0.02; done
    cat usr/bin/payload >"$REPORT.child.part"; mv "$REPORT.child.part" "$REPORT.child"'
  if [ "$2" = unshared ]; then
    "$PRIVATE_MOUNTS" sh -c "$reader" </dev/null >/dev/null 2>&1 &
  else
    sh -c "$reader" </dev/null >/dev/null 2>&1 &
  fi
  # Until it is inside: AppRun's end unmounts.
  while [ ! -e "$REPORT.in" ]; do sleep 0.02; done
fi
{
  echo "pid=$$"
  echo "HOME=$HOME"
  echo "XDG_CONFIG_HOME=$XDG_CONFIG_HOME"
  echo "APPIMAGE=$APPIMAGE"
  echo "APPDIR=$APPDIR"
  echo "ARGV0=$ARGV0"
  echo "OWD=$OWD"
  for a in "$@"; do echo "arg=$a"; done
  echo "payload=$(cat "$APPDIR/usr/bin/payload")"
  if grep -q " $APPDIR fuse" /proc/mounts; then echo "mounted=yes"; else echo "mounted=no"; fi
} >"$REPORT.part"
mv "$REPORT.part" "$REPORT"
case $1 in
  --exit) exit "$2" ;;
  --signal) kill -s "$2" $$ ;;
  --trap-term | --sleep) while :; do sleep 0.02; done ;;
esac
exit 0
)sh";

// Tries each PATH directory in order and returns the first executable match; an empty component
// tries "/name". With no match it still returns /usr/bin/name, so a missing tool fails when it is
// run, and callers that must know check access themselves.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // <= so that an empty component after a final ':' is tried too: "/a:" tries /a/x, then /x.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/" + name;
}

bool fuse_available() {
  // Opened read-write as a mount would open it; a node that exists but cannot be opened counts as
  // no FUSE.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Processes other than this one with `path` open: after the runtime, nothing may read its image.
std::vector<std::string> processes_holding(const std::string& path) {
  std::vector<std::string> found;
  std::error_code error;
  const std::string self = std::to_string(::getpid());
  // Every fd link of every process is compared with path exactly, so path must be canonical as
  // /proc shows it; processes that vanish, or whose fd directory cannot be read, are passed over
  // through the error codes.
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid == self || !std::ranges::all_of(pid, ::isdigit)) continue;
    std::error_code ignored;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
      std::error_code unreadable;
      // On failure read_symlink gives an empty path, which never equals path.
      if (fs::read_symlink(fd.path(), unreadable).string() == path) found.push_back(pid);
    }
  }
  return found;
}

// A start that could not mount says why in one line, once; any other start says nothing.
void expect_fallback_line(const std::string& err, bool falls_back, const std::string& cause) {
  // Without a fallback, standard error must be entirely empty.
  if (!falls_back) {
    EXPECT_EQ(err, "");
    return;
  }
  // Exactly one newline: the cause and the notice that it runs extracted share a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("pellark-appimage-runtime: cannot mount ")) << err;
  EXPECT_NE(err.find(cause), std::string::npos) << err;
  EXPECT_NE(err.find("running it extracted"), std::string::npos) << err;
}

bool mounted(const std::string& dir) {
  // The dir is matched as a whole space-separated field; /proc/mounts escapes spaces, tabs and
  // backslashes, so a dir holding one would not match.
  return read_file("/proc/mounts").find(" " + dir + " ") != std::string::npos;
}

// The value of KEY= in a report ("(missing)" if absent) and every arg= line in order.
std::string value_of(const std::string& report, const std::string& key) {
  // The leading newline on both sides makes keys match only at a line start: "\nHOME=" does not
  // match inside "XDG_CONFIG_HOME=". The first occurrence wins.
  std::string needle = "\n" + key + "=";
  std::string text = "\n" + report;
  size_t at = text.find(needle);
  if (at == std::string::npos) return "(missing)";
  size_t start = at + needle.size();
  // With no newline after the value, npos less start takes the rest of the report.
  return text.substr(start, text.find('\n', start) - start);
}
std::vector<std::string> args_of(const std::string& report) {
  std::vector<std::string> args;
  size_t at = 0;
  while ((at = report.find("arg=", at)) != std::string::npos) {
    // Only an arg= at a line start counts; one inside a value is stepped over. An empty argument
    // gives a bare "arg=" line and so an empty string, as the tests expect.
    if (at == 0 || report[at - 1] == '\n') {
      size_t end = report.find('\n', at);
      args.push_back(report.substr(at + 4, end - at - 4));
    }
    at += 4;
  }
  return args;
}

bool wait_for_file(const std::string& path, milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms, checking the deadline only after a failed look.
  while (!path_exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// The test's environment without what the runtime reacts to, then `env` (NAME=VALUE).
std::vector<std::string> child_environment(const std::vector<std::string>& env) {
  // A map, so later puts override earlier ones and the result comes out sorted by name; entries
  // without '=' are dropped.
  std::map<std::string, std::string> vars;
  auto put = [&](const std::string& entry) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  // These would switch the runtime's mode or target if the test itself ran with them set.
  for (const char* name : {"APPIMAGE", "APPDIR", "ARGV0", "OWD", "APPIMAGE_EXTRACT_AND_RUN",
                           "NO_CLEANUP", "TARGET_APPIMAGE"})
    vars.erase(name);
  for (const std::string& entry : env) put(entry);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  return env_text;
}

// A runtime started in its own process group, so a test can signal it while it runs. The group
// is killed if the test ends first.
class Started {
 public:
  Started(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::string& cwd, int stdout_fd = -1) {
    // argv and envp point into argv_text and env_text, which must stay alive until posix_spawn
    // returns.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changing directory in the child is a glibc extension of posix_spawn.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // dup2 onto descriptor 1 clears close-on-exec on the copy, so a pipe end opened with O_CLOEXEC
    // still reaches the child as its standard output.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child's pid its group id, so kill(-pid_) later reaches the runtime and
    // every descendant still in that group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Started() {
    // Only a child not yet reaped by wait is killed, because wait sets pid_ to -1.
    if (pid_ > 0) {
      (void)::kill(-pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status, or -1 when it did not end within `limit`.
  int wait(milliseconds limit = milliseconds(20000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Polling with WNOHANG turns a runtime that hangs into -1 instead of a blocked test; on
    // timeout pid_ is kept, so the destructor kills the group.
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(milliseconds(10));
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// The runtime started with --appimage-mount: the mount directory it printed on its standard output
// (empty where it printed none), and the process, killed with its group when this ends.
class MountOption {
 public:
  // out_ is declared before runtime_, so the pipe exists when the runtime is spawned with its
  // write end as standard output.
  MountOption(const std::string& image, const std::vector<std::string>& env, const std::string& cwd)
      : out_(pipe_ends()), runtime_(image, {"--appimage-mount"}, env, cwd, out_[1]) {
    // The parent drops its write end, so the read below sees end of file if the runtime exits
    // without printing a line instead of waiting on a writer that is this process.
    if (out_[1] >= 0) ::close(out_[1]);
    char c;
    while (out_[0] >= 0 && ::read(out_[0], &c, 1) == 1 && c != '\n') dir_ += c;
    if (out_[0] >= 0) ::close(out_[0]);
  }

  pid_t pid() const { return runtime_.pid(); }
  const std::string& dir() const { return dir_; }
  // Interrupts it as Ctrl-C does; its wait status, or -1.
  int interrupt() { return ::kill(runtime_.pid(), SIGINT) == 0 ? runtime_.wait() : -1; }

 private:
  static std::array<int, 2> pipe_ends() {
    std::array<int, 2> ends{-1, -1};
    // EXPECT rather than ASSERT because this runs in a member initializer, where a fatal assertion
    // cannot return. On failure both ends stay -1 and the constructor skips every descriptor step.
    EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    return ends;
  }

  std::array<int, 2> out_;
  Started runtime_;
  std::string dir_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of our own, so the runtime's /tmp/.mount_<name>* directories are ours to check.
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    // Six characters from the 62 letters and digits; sizeof counts the terminating zero, hence the
    // -1.
    for (int i = 0; i < 6; ++i) name_ += kLetters[random() % (sizeof kLetters - 1)];
    // bare stays empty: as PATH it gives the runtime no programs at all.
    for (const char* dir :
         {"/bundle", "/apps", "/links", "/tmp", "/in a dir", "/bare", "/fusermount"})
      fs::create_directories(root_ + dir);
    // The only program the runtime may need: fusermount3, where it is not root.
    const std::string fusermount = find_program("fusermount3");
    // find_program answers /usr/bin/fusermount3 even when there is none, so the link is made only
    // for an executable.
    if (::access(fusermount.c_str(), X_OK) == 0)
      fs::create_symlink(fusermount, root_ + "/fusermount/fusermount3");
    write_file(root_ + "/bundle/pellark_app", "#!/bin/sh\n", 0755);
    write_file(root_ + "/bundle/payload", "from the image\n", 0644);
    // What a bundle holds besides: libraries behind links, a private directory, an empty one.
    fs::create_directories(root_ + "/bundle/lib/private");
    fs::create_directories(root_ + "/bundle/empty");
    // libx.so.1 spans several blocks of the image; later tests read it back byte for byte.
    write_file(root_ + "/bundle/lib/libx.so.1", std::string(300000, 'x'), 0755);
    fs::create_symlink("libx.so.1", root_ + "/bundle/lib/libx.so");
    fs::create_symlink("../payload", root_ + "/bundle/lib/private/up");
    write_file(root_ + "/bundle/lib/private/key", "secret\n", 0600);
    // The private directory ends as 0750 and key as 0600, so extraction is checked for keeping
    // permission bits.
    fs::permissions(root_ + "/bundle/lib/private",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(root_ + "/AppRun", kAppRun, 0755);
    // The file name starts with name_, and the tests expect the runtime's directories to be named
    // after it.
    appimage_ = root_ + "/apps/" + name_ + ".AppImage";
    // The tests find the bundle under usr/bin in the image (usr/bin/payload, usr/bin/lib) and a
    // usr/bin/sq.version holding the --version given here.
    HostRun made = run_process(make_options(
        kMakeAppImage,
        {"--bundle", root_ + "/bundle", "--output", appimage_, "--runtime", kRuntime, "--arch",
         PELLARK_MANIFEST_ARCH, "--apprun", root_ + "/AppRun", "--version", "1.0.0"}));
    ASSERT_TRUE(made.exited_with(0)) << made.err;
  }

  void TearDown() override {
    // Whatever a failed test left: unmounted, removed, and reported.
    for (const std::string& dir : leftovers()) {
      ADD_FAILURE() << "left behind: " << dir;
      (void)::umount2(dir.c_str(), MNT_DETACH);
      (void)::rmdir(dir.c_str());
    }
  }

  // /tmp/.mount_<name>* and anything in the private TMPDIR the runs get (mount points included).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    std::error_code error;
    // /tmp matters for runs without TMPDIR, such as MountOption's; runs through make_options use
    // root_/tmp, which must end empty.
    for (const auto& entry : fs::directory_iterator("/tmp", error)) {
      if (entry.path().filename().string().starts_with(".mount_" + name_))
        found.push_back(entry.path().string());
    }
    for (const auto& entry : fs::directory_iterator(root_ + "/tmp", error))
      found.push_back(entry.path().string());
    return found;
  }

  HostOptions make_options(std::string program, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {},
                           std::string cwd = {}) const {
    // Every run gets TMPDIR, REPORT and APPRUN_PATH after the caller's variables, and the four
    // variables that change the runtime's behaviour are removed unless the caller sets them.
    HostOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.set_env = std::move(env);
    options.set_env.push_back({"TMPDIR", root_ + "/tmp"});
    options.set_env.push_back({"REPORT", report()});
    options.set_env.push_back({"APPRUN_PATH", test_path()});
    // An empty cwd means root_.
    options.cwd = cwd.empty() ? root_ : std::move(cwd);
    for (const char* name : {"APPIMAGE_EXTRACT_AND_RUN", "OWD", "NO_CLEANUP", "TARGET_APPIMAGE"}) {
      if (std::ranges::none_of(options.set_env, [&](const auto& set) { return set.first == name; }))
        options.unset_env.push_back(name);
    }
    return options;
  }

  std::string report() const { return root_ + "/report"; }
  static std::string test_path() {
    // Passed as APPRUN_PATH so AppRun finds its tools while the runtime itself sees a bare PATH.
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/bin:/bin";
  }
  // PATH values for the runtime: nothing but fusermount3, or nothing at all.
  std::string fusermount_only() const { return root_ + "/fusermount"; }
  std::string bare() const { return root_ + "/bare"; }
  std::string offset_text() const {
    HostRun run = run_process(make_options(appimage_, {"--appimage-offset"}));
    EXPECT_TRUE(run.exited_with(0)) << run.err;
    // Only the first line: the decimal offset where the squashfs image starts.
    return run.out.substr(0, run.out.find('\n'));
  }

  // An AppImage of our runtime and a squashfs image of `appdir` made with `extra` mksquashfs
  // options, named `name` in apps/.
  std::string appimage_of(const std::string& appdir, const std::string& name,
                          std::vector<std::string> extra = {}) const {
    // -noappend replaces an image left by an earlier call with the same name.
    const std::string image = root_ + "/" + name + ".squashfs";
    std::vector<std::string> args = {appdir, image, "-quiet", "-no-progress", "-noappend"};
    args.insert(args.end(), extra.begin(), extra.end());
    HostRun squashed = run_process(make_options(find_program("mksquashfs"), args));
    EXPECT_TRUE(squashed.exited_with(0)) << squashed.err;
    const std::string file = root_ + "/apps/" + name_ + "-" + name;
    // Unlike the packer this writes no magic bytes: the file is the runtime followed at once by
    // the image.
    write_file(file, read_file(kRuntime) + read_file(image), 0755);
    return file;
  }

  // dir_ is declared before root_, so root_ is initialized from a TempDir that already exists.
  testing::TempDir dir_{"pellark-runtime"};
  const std::string root_ = dir_.path();
  std::string name_;
  std::string appimage_;
};

// A shell step that puts the device node `name` (major and minor in `numbers`) at `path`, open
// to everyone. In a user namespace (the arm64 tests' emulated run), where no node can be made,
// it binds the one made beforehand in the folder PELLARK_DEVICE_NODES names.
std::string device_node(const std::string& path, const std::string& name, const char* numbers) {
  const char* nodes = ::getenv("PELLARK_DEVICE_NODES");
  // Either way the step ends in "&& ", so it chains into the next one and any failing step stops
  // the script before the program runs.
  if (nodes == nullptr)
    return find_program("mknod") + " -m 0666 '" + path + "' c " + numbers + " && ";
  return ": >'" + path + "' && " + find_program("mount") + " --bind '" + nodes + "/" + name +
         "' '" + path + "' && ";
}

// Starts a command in a private mount namespace whose /dev holds only null: a system without
// FUSE. The namespace, and whatever `extra` mounts in it, ends with the command. Empty where this
// cannot be done (not root, no mount namespace).
std::vector<std::string> without_fuse(const std::string& extra = "") {
  // Probed once per process: mounting in the namespace needs root, and running true under
  // private_mounts_program shows whether a namespace can be made at all.
  static const bool possible = [] {
    if (::geteuid() != 0) return false;
    HostOptions probe;
    probe.program = private_mounts_program();
    probe.args = {find_program("true")};
    return run_process(probe).exited_with(0);
  }();
  if (!possible) return {};
  // The tmpfs over /dev hides /dev/fuse inside the namespace only. $0 is the program that
  // command() appends after the script, so exec "$0" "$@" replaces the shell with the runtime and
  // its arguments.
  const std::string script = find_program("mount") + " -t tmpfs -o mode=0755 none /dev && " +
                             device_node("/dev/null", "null", "1 3") + extra + "exec \"$0\" \"$@\"";
  return {private_mounts_program(), find_program("sh"), "-c", script};
}

// Runs with the image mounted where FUSE works, and extracted (asked for or as the fallback).
struct Mode {
  const char* name;
  bool mount;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> wrapper;  // the command that starts the runtime, if any
  bool falls_back = false;           // could not mount: says so, then extracts
};
struct Command {
  std::string program;
  std::vector<std::string> args;
};
Command command(const Mode& mode, const std::string& program, std::vector<std::string> args) {
  // A wrapper {pm, sh, -c, script} with program ./x and args {a} gives program pm and args {sh,
  // -c, script, ./x, a}, so ./x becomes the script's $0.
  if (mode.wrapper.empty()) return {program, std::move(args)};
  Command wrapped{mode.wrapper[0], {mode.wrapper.begin() + 1, mode.wrapper.end()}};
  wrapped.args.push_back(program);
  wrapped.args.insert(wrapped.args.end(), args.begin(), args.end());
  return wrapped;
}
std::vector<Mode> modes(const std::string& fusermount_only, const std::string& bare) {
  // The extract row is always there and gets the bare PATH, so it needs no outside program at all.
  std::vector<Mode> rows = {
      {"APPIMAGE_EXTRACT_AND_RUN=1",
       false,
       {{"APPIMAGE_EXTRACT_AND_RUN", "1"}, {"PATH", bare}},
       {}},
  };
  // The FUSE row goes first when /dev/fuse opens; the no-FUSE row needs root and a mount
  // namespace.
  if (fuse_available())
    rows.insert(rows.begin(), {"FUSE mount", true, {{"PATH", fusermount_only}}, {}});
  // The runtime must extract instead.
  if (std::vector<std::string> wrapper = without_fuse(); !wrapper.empty())
    rows.push_back({"no FUSE", false, {{"PATH", bare}}, wrapper, true});
  return rows;
}

TEST_F(RuntimeTest, FileIsTheRuntimeWithTheMagicFollowedByTheImageAtTheElfEnd) {
  const std::string file = read_file(appimage_);
  const std::string runtime = read_file(kRuntime);
  ASSERT_GT(file.size(), runtime.size());
  // Bytes 8 to 10 lie in the padding of the ELF identification; the file must hold "AI" and 2
  // there while the runtime as built keeps them zero.
  EXPECT_EQ(file.substr(8, 3), std::string("AI\x02", 3));
  EXPECT_EQ(runtime.substr(8, 3), std::string(3, '\0'));  // the packer wrote it, nothing else
  std::string expected_head = runtime;
  expected_head.replace(8, 3, "AI\x02");
  EXPECT_TRUE(file.compare(0, runtime.size(), expected_head) == 0);

  HostRun elf = run_process(make_options(find_program("readelf"), {"-h", appimage_}));
  ASSERT_TRUE(elf.exited_with(0)) << elf.err;
  // Returns 0 for a missing label; stoull skips the blanks after the colon and stops at the first
  // non-digit.
  auto field = [&](const std::string& label) -> unsigned long long {
    size_t at = elf.out.find(label);
    if (at == std::string::npos) return 0;
    return std::stoull(elf.out.substr(elf.out.find(':', at) + 1));
  };
  // The section header table is the last thing in the runtime: its end must equal the runtime's
  // size, the offset the runtime prints, and the place of the squashfs magic "hsqs".
  unsigned long long end = field("Start of section headers") +
                           field("Number of section headers") * field("Size of section headers");
  EXPECT_EQ(end, runtime.size());
  EXPECT_EQ(offset_text(), std::to_string(end));
  EXPECT_EQ(file.substr(end, 4), "hsqs");

  HostRun kind = run_process(make_options(find_program("file"), {"-b", appimage_}));
  ASSERT_TRUE(kind.exited_with(0)) << kind.err;
  // file(1) must still see an ELF executable despite the image appended and the magic written.
  EXPECT_TRUE(kind.out.starts_with("ELF ")) << kind.out;
}

TEST_F(RuntimeTest, UnsquashfsReadsTheImageAtTheOffset) {
  const std::string dest = root_ + "/unpacked";
  // unsquashfs reads the image at the printed offset, as other AppImage tools do.
  HostRun run = run_process(make_options(find_program("unsquashfs"),
                                         {"-q", "-n", "-o", offset_text(), "-d", dest, appimage_}));
  ASSERT_TRUE(run.exited_with(0)) << run.err;
  EXPECT_EQ(read_file(dest + "/AppRun"), kAppRun);
  EXPECT_EQ(read_file(dest + "/usr/bin/payload"), "from the image\n");
  EXPECT_TRUE(path_exists(dest + "/usr/bin/sq.version"));
}

TEST_F(RuntimeTest, RunsAppRunThroughASymlinkWithItsVariablesAndArguments) {
  // A link with a space in its name, started by a relative path from a directory whose name has a
  // space: APPIMAGE must be resolved while ARGV0 stays as typed.
  ASSERT_EQ(::symlink(appimage_.c_str(), (root_ + "/links/run it").c_str()), 0);
  const std::string canonical = fs::canonical(appimage_).string();
  // A leading space and an empty argument must reach AppRun unchanged.
  const std::vector<std::string> args = {"--exit", "42", "two words", " lead", ""};
  for (const Mode& mode : modes(fusermount_only(), bare())) {
    SCOPED_TRACE(mode.name);
    (void)::unlink(report().c_str());
    // Started by a relative path from another directory whose name has a space.
    Command start = command(mode, "../links/run it", args);
    HostRun run =
        run_process(make_options(start.program, start.args, mode.env, root_ + "/in a dir"));
    EXPECT_TRUE(run.exited_with(42)) << run.err;
    expect_fallback_line(run.err, mode.falls_back, "no FUSE: /dev/fuse");
    const std::string seen = read_file(report());
    EXPECT_EQ(value_of(seen, "APPIMAGE"), canonical);
    EXPECT_EQ(value_of(seen, "ARGV0"), "../links/run it");
    EXPECT_EQ(value_of(seen, "OWD"), root_ + "/in a dir");
    EXPECT_EQ(args_of(seen), args);
    EXPECT_EQ(value_of(seen, "payload"), "from the image");
    EXPECT_EQ(value_of(seen, "mounted"), mode.mount ? "yes" : "no");
    const std::string appdir = value_of(seen, "APPDIR");
    // In $TMPDIR, mounted or extracted.
    const std::string prefix = root_ + "/tmp/" + (mode.mount ? ".mount_" : ".extract_") + name_;
    EXPECT_TRUE(appdir.starts_with(prefix)) << appdir;
    // After the run nothing remains: no mount, no directory, no leftovers, no process with the
    // image open.
    EXPECT_FALSE(mounted(appdir));
    EXPECT_FALSE(path_exists(appdir));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(processes_holding(canonical), std::vector<std::string>{});
  }
}

TEST_F(RuntimeTest, ExitsWithAppRunsStatus) {
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  const Row rows[] = {
      {{"--exit", "0"}, 0}, {{"--exit", "3"}, 3}, {{"--signal", "USR1"}, 128 + SIGUSR1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1]);
    HostRun run = run_process(make_options(appimage_, row.args));
    EXPECT_TRUE(run.exited_with(row.status)) << run.status << " " << run.err;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RuntimeTest, RunsWithItsStandardDescriptorsClosed) {
  for (const Mode& mode : modes(fusermount_only(), bare())) {
    SCOPED_TRACE(mode.name);
    (void)::unlink(report().c_str());
    Command start = command(mode, appimage_, {"--exit", "4"});
    // The shell closes descriptors 0, 1 and 2 and execs the start command, so the runtime begins
    // with none of them open; the report is a file and still gets written.
    std::vector<std::string> args = {"-c", R"(exec "$0" "$@" <&- >&- 2>&-)", start.program};
    args.insert(args.end(), start.args.begin(), start.args.end());
    HostRun run = run_process(make_options(find_program("sh"), args, mode.env));
    EXPECT_TRUE(run.exited_with(4)) << run.status;
    const std::string seen = read_file(report());
    EXPECT_EQ(value_of(seen, "payload"), "from the image");
    EXPECT_EQ(value_of(seen, "mounted"), mode.mount ? "yes" : "no");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(RuntimeTest, SigtermToTheRuntimeReachesAppRunAndNothingIsLeft) {
  struct Row {
    const char* what;
    int status;  // of the runtime
    bool trapped;
  };
  // AppRun traps SIGTERM and exits 3, or is ended by it.
  const Row rows[] = {{"--trap-term", 3, true}, {"--sleep", 128 + SIGTERM, false}};
  for (const Mode& mode : modes(fusermount_only(), bare())) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(mode.name) + " " + row.what);
      (void)::unlink(report().c_str());
      (void)::unlink((report() + ".term").c_str());
      // Started copies the test's environment but none of make_options' additions, so TMPDIR,
      // REPORT and APPRUN_PATH are set here by hand.
      std::vector<std::string> env = {"TMPDIR=" + root_ + "/tmp", "REPORT=" + report(),
                                      "APPRUN_PATH=" + test_path()};
      for (const auto& [name, value] : mode.env) env.push_back(name + "=" + value);
      Command start = command(mode, appimage_, {row.what});
      Started runtime(start.program, start.args, env, root_);
      ASSERT_GT(runtime.pid(), 0);
      // The report is written only after AppRun set its trap, so the SIGTERM below cannot arrive
      // before it.
      ASSERT_TRUE(wait_for_file(report(), milliseconds(20000)));
      const std::string appdir = value_of(read_file(report()), "APPDIR");
      // SIGTERM goes to the runtime alone, not its group: the runtime must pass it on to AppRun.
      ASSERT_EQ(::kill(runtime.pid(), SIGTERM), 0);
      int status = runtime.wait();
      ASSERT_NE(status, -1) << "the runtime did not end";
      // With the trap AppRun exits 3 and the runtime returns that; without it AppRun dies of
      // SIGTERM and the runtime exits 128 + SIGTERM.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.status) << status;
      EXPECT_EQ(path_exists(report() + ".term"), row.trapped);
      EXPECT_FALSE(mounted(appdir));
      EXPECT_FALSE(path_exists(appdir));
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
  }
}

TEST_F(RuntimeTest, InterruptedWhileExtractingLeavesNothing) {
  // An image that takes a while to write out: 48 MiB that do not compress.
  std::mt19937_64 random(17);
  // The fixed seed gives the same noise on every run; 48 << 20 bytes are filled eight at a time.
  std::string noise(48 << 20, '\0');
  for (size_t at = 0; at + 8 <= noise.size(); at += 8) {
    uint64_t word = random();
    std::memcpy(noise.data() + at, &word, 8);
  }
  write_file(root_ + "/bundle/noise", noise);
  noise.clear();
  // Rebuilds appimage_ over the fixture's file, now with the noise in the bundle.
  HostRun made = run_process(make_options(
      kMakeAppImage,
      {"--bundle", root_ + "/bundle", "--output", appimage_, "--runtime", kRuntime, "--arch",
       PELLARK_MANIFEST_ARCH, "--apprun", root_ + "/AppRun", "--version", "1.0.0"}));
  ASSERT_TRUE(made.exited_with(0)) << made.err;

  // Only modes that extract; the bare PATH below is common to both rows, so the no-FUSE row sets
  // nothing of its own.
  std::vector<Mode> rows = {
      {"APPIMAGE_EXTRACT_AND_RUN=1", false, {{"APPIMAGE_EXTRACT_AND_RUN", "1"}}, {}}};
  if (std::vector<std::string> wrapper = without_fuse(); !wrapper.empty())
    rows.push_back({"no FUSE", false, {}, wrapper});
  for (const Mode& mode : rows) {
    SCOPED_TRACE(mode.name);
    std::vector<std::string> env = {"TMPDIR=" + root_ + "/tmp", "REPORT=" + report(),
                                    "PATH=" + bare(), "APPRUN_PATH=" + test_path()};
    for (const auto& [name, value] : mode.env) env.push_back(name + "=" + value);
    Command start = command(mode, appimage_, {"--sleep"});
    Started runtime(start.program, start.args, env, root_);
    ASSERT_GT(runtime.pid(), 0);
    // The extraction directory appears: the runtime is writing the image out.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 200 µs for up to 20 s: the extraction directory appearing means writing has
    // begun, and the signal must land before AppRun starts.
    while (leftovers().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_FALSE(leftovers().empty());
    ASSERT_EQ(::kill(runtime.pid(), SIGTERM), 0);
    int status = runtime.wait();
    ASSERT_NE(status, -1) << "the runtime did not end";
    // An interrupted extraction still ends with 128 + SIGTERM, and the absent report shows AppRun
    // never ran.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_FALSE(path_exists(report())) << "AppRun ran: the extraction was not interrupted";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    (void)::unlink(report().c_str());
  }
}

TEST_F(RuntimeTest, ExtractOptionWritesSquashfsRootAndRunsNothing) {
  struct Row {
    std::vector<std::string> args;
    bool apprun;  // extracted too
  };
  // A pattern argument limits extraction to matching paths, so AppRun is not written.
  const Row rows[] = {{{"--appimage-extract"}, true},
                      {{"--appimage-extract", "usr/bin/pay*"}, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.size());
    const std::string cwd = root_ + "/in a dir";
    std::error_code ignored;
    // Cleared before each row, so the AppRun check sees only this row's extraction.
    fs::remove_all(cwd + "/squashfs-root", ignored);
    // PATH is bare: extraction must need no outside program.
    HostRun run = run_process(make_options(appimage_, row.args, {{"PATH", bare()}}, cwd));
    EXPECT_TRUE(run.exited_with(0)) << run.err;
    EXPECT_EQ(read_file(cwd + "/squashfs-root/usr/bin/payload"), "from the image\n");
    EXPECT_EQ(path_exists(cwd + "/squashfs-root/AppRun"), row.apprun);
    EXPECT_FALSE(path_exists(report()));
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RuntimeTest, OwnOptionsAnswerAndAreNeverPassedOn) {
  struct Row {
    const char* option;
    int status;
    std::string out_starts;
  };
  // --appimage-offset prints the runtime's size, since the image starts right after it; an unknown
  // --appimage- option exits 2 with nothing on standard output.
  const Row rows[] = {
      {"--appimage-offset", 0, std::to_string(read_file(kRuntime).size()) + "\n"},
      {"--appimage-version", 0, "pellark-appimage-runtime "},
      {"--appimage-help", 0, "Usage: "},
      {"--appimage-no-such-option", 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    HostRun run = run_process(make_options(appimage_, {row.option}));
    EXPECT_TRUE(run.exited_with(row.status)) << run.err;
    EXPECT_TRUE(run.out.starts_with(row.out_starts)) << run.out;
    // None of the runtime's own options may run AppRun.
    EXPECT_FALSE(path_exists(report()));
  }
}

TEST_F(RuntimeTest, MountOptionKeepsTheMountOfItsOwnFileUntilInterrupted) {
  if (!fuse_available()) GTEST_SKIP() << "no usable /dev/fuse: the runtime cannot mount";
  // No TMPDIR is passed, so the runtime mounts under /tmp, which leftovers watches through name_.
  MountOption runtime(appimage_, {"PATH=" + fusermount_only()}, root_);
  ASSERT_GT(runtime.pid(), 0);
  const std::string& line = runtime.dir();
  ASSERT_TRUE(line.starts_with("/tmp/.mount_" + name_)) << line;
  EXPECT_TRUE(mounted(line));
  EXPECT_EQ(read_file(line + "/usr/bin/payload"), "from the image\n");

  // An update renames another AppImage over the file: the mount goes on reading its own.
  write_file(root_ + "/bundle/payload", "from the next image\n", 0644);
  write_file(root_ + "/bundle/lib/libx.so.1", std::string(200000, 'y'), 0755);
  // The next image differs in payload, in the content and size of libx.so.1 and in version, so
  // reading any of them back shows which image the mount serves.
  HostRun made = run_process(make_options(
      kMakeAppImage,
      {"--bundle", root_ + "/bundle", "--output", root_ + "/next.AppImage", "--runtime", kRuntime,
       "--arch", PELLARK_MANIFEST_ARCH, "--apprun", root_ + "/AppRun", "--version", "1.1.0"}));
  ASSERT_TRUE(made.exited_with(0)) << made.err;
  // rename replaces only the directory entry; the mount must go on serving the old file's 300000
  // x's and version 1.0.0.
  ASSERT_EQ(::rename((root_ + "/next.AppImage").c_str(), appimage_.c_str()), 0);
  EXPECT_EQ(read_file(line + "/usr/bin/lib/libx.so.1"), std::string(300000, 'x'));
  EXPECT_NE(read_file(line + "/usr/bin/sq.version").find("1.0.0"), std::string::npos);

  // SIGINT ends the runtime with status 0 and takes the mount and its directory with it.
  int status = runtime.interrupt();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(mounted(line));
  EXPECT_FALSE(path_exists(line));
}

TEST_F(RuntimeTest, WithoutAUsableImageFailsWithOneLineAndLeavesNothing) {
  const std::string file = read_file(appimage_);
  // The runtime's own length is where the image would start.
  const size_t offset = read_file(kRuntime).size();
  struct Row {
    const char* name;
    std::string content;
  };
  // A whole image, but no AppRun in it: mounted (or extracted) first, so that is undone too.
  fs::create_directories(root_ + "/no-apprun/usr/bin");
  write_file(root_ + "/no-apprun/usr/bin/payload", "from the image\n");
  HostRun squashed = run_process(make_options(
      find_program("mksquashfs"),
      {root_ + "/no-apprun", root_ + "/no-apprun.squashfs", "-quiet", "-no-progress"}));
  ASSERT_TRUE(squashed.exited_with(0)) << squashed.err;
  // The runtime with no image, with only the 96 bytes of a squashfs superblock, and a complete
  // image without AppRun: each must exit 127 with one line.
  const Row rows[] = {
      {"the runtime alone", file.substr(0, offset)},
      {"the superblock alone", file.substr(0, offset + 96)},
      {"no AppRun", file.substr(0, offset) + read_file(root_ + "/no-apprun.squashfs")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string broken = root_ + "/apps/" + name_ + "-broken";
    write_file(broken, row.content, 0755);
    HostRun run = run_process(make_options(broken, {"--exit", "0"}));
    EXPECT_TRUE(run.exited_with(127)) << run.status << " " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.starts_with("pellark-appimage-runtime: ")) << run.err;
    EXPECT_FALSE(path_exists(report()));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// Every entry below `dir`: its type, permission bits, and content or link target.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  // Keys are paths relative to dir, each starting with '/'; lstat keeps links as links. Permission
  // bits are printed in decimal: 0777 gives 511 and 0600 gives 384, as the next test expects.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string relative = entry.path().string().substr(dir.size());
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << relative;
    std::string what = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode))
      what += "link " + fs::read_symlink(entry.path()).string();
    else if (S_ISDIR(st.st_mode))
      what += "dir";
    else
      what += "file " + read_file(entry.path().string());
    tree[relative] = what;
  }
  return tree;
}

TEST_F(RuntimeTest, ExtractedTreeIsTheOneUnsquashfsWrites) {
  const std::string cwd = root_ + "/in a dir";
  HostRun ours =
      run_process(make_options(appimage_, {"--appimage-extract"}, {{"PATH", bare()}}, cwd));
  ASSERT_TRUE(ours.exited_with(0)) << ours.err;
  const std::string reference = root_ + "/reference";
  // unsquashfs's own extraction is the reference, compared entry by entry with type, mode and
  // content.
  HostRun theirs = run_process(make_options(
      find_program("unsquashfs"), {"-q", "-n", "-o", offset_text(), "-d", reference, appimage_}));
  ASSERT_TRUE(theirs.exited_with(0)) << theirs.err;
  const auto extracted = tree_of(cwd + "/squashfs-root");
  EXPECT_EQ(extracted, tree_of(reference));
  EXPECT_EQ(extracted.at("/usr/bin/lib/libx.so"), "511 link libx.so.1");
  EXPECT_EQ(extracted.at("/usr/bin/lib/private/key"), "384 file secret\n");
  EXPECT_TRUE(extracted.contains("/usr/bin/empty"));

  // Again over what is there: replaced, also where a link stands in the way.
  fs::remove(cwd + "/squashfs-root/usr/bin/payload");
  // A link where a file will go: extraction must replace the link, not write through it, so
  // elsewhere must never appear.
  fs::create_symlink(root_ + "/elsewhere", cwd + "/squashfs-root/usr/bin/payload");
  HostRun again =
      run_process(make_options(appimage_, {"--appimage-extract"}, {{"PATH", bare()}}, cwd));
  ASSERT_TRUE(again.exited_with(0)) << again.err;
  EXPECT_EQ(tree_of(cwd + "/squashfs-root"), extracted);
  EXPECT_FALSE(path_exists(root_ + "/elsewhere"));
}

TEST_F(RuntimeTest, ExtractRefusesAnEntryThatLeadsOutOfTheDestination) {
  // An image whose top directory "zz" is renamed ".." in place: with uncompressed directory
  // tables the name is plain bytes. Its file would land beside squashfs-root.
  fs::create_directories(root_ + "/crafted/zz");
  write_file(root_ + "/crafted/zz/escaped", "outside\n");
  write_file(root_ + "/crafted/AppRun", "#!/bin/sh\n", 0755);
  const std::string image = root_ + "/crafted.squashfs";
  // -noI, -noD, -noF and -noX leave inodes, directories, fragments and extended attributes
  // uncompressed, so the name can be found as plain bytes.
  HostRun squashed = run_process(make_options(
      find_program("mksquashfs"), {root_ + "/crafted", image, "-quiet", "-no-progress", "-noappend",
                                   "-all-root", "-noI", "-noD", "-noF", "-noX"}));
  ASSERT_TRUE(squashed.exited_with(0)) << squashed.err;
  std::string bytes = read_file(image);
  // find equal to rfind means "zz" occurs once, so the patch cannot touch any other bytes.
  ASSERT_EQ(bytes.find("zz"), bytes.rfind("zz"));
  ASSERT_NE(bytes.find("zz"), std::string::npos);
  bytes.replace(bytes.find("zz"), 2, "..");
  const std::string file = root_ + "/apps/" + name_ + "-crafted";
  write_file(file, read_file(kRuntime) + bytes, 0755);

  const std::string cwd = root_ + "/in a dir";
  HostRun run = run_process(make_options(file, {"--appimage-extract"}, {{"PATH", bare()}}, cwd));
  // Extraction refuses with exit 1 and names the entry in quotes; escaped must not appear in cwd,
  // the parent of squashfs-root.
  EXPECT_TRUE(run.exited_with(1)) << run.status << " " << run.err;
  EXPECT_NE(run.err.find("\"..\""), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_FALSE(path_exists(cwd + "/escaped"));
}

TEST_F(RuntimeTest, ReadsImagesOfEveryCompression) {
  // mksquashfs's compressors; the runtime carries a decompressor for each.
  const std::string runtime = read_file(kRuntime);
  fs::create_directories(root_ + "/appdir/usr/bin");
  write_file(root_ + "/appdir/AppRun", kAppRun, 0755);
  write_file(root_ + "/appdir/usr/bin/payload", "from the image\n");
  std::vector<Mode> rows = {
      {"extracted", false, {{"APPIMAGE_EXTRACT_AND_RUN", "1"}, {"PATH", bare()}}, {}}};
  if (fuse_available()) rows.push_back({"mounted", true, {{"PATH", fusermount_only()}}, {}});
  // Each compressor gets a fresh image with -noappend, run in every row.
  for (const char* compression : {"gzip", "xz", "lzo", "lz4", "zstd"}) {
    const std::string image = root_ + "/" + compression + ".squashfs";
    HostRun squashed = run_process(make_options(find_program("mksquashfs"),
                                                {root_ + "/appdir", image, "-quiet", "-no-progress",
                                                 "-all-root", "-noappend", "-comp", compression}));
    ASSERT_TRUE(squashed.exited_with(0)) << compression << ": " << squashed.err;
    const std::string file = root_ + "/apps/" + name_ + "-" + compression;
    write_file(file, runtime + read_file(image), 0755);
    for (const Mode& mode : rows) {
      SCOPED_TRACE(std::string(compression) + ", " + mode.name);
      (void)::unlink(report().c_str());
      HostRun run = run_process(make_options(file, {"--exit", "0"}, mode.env));
      EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
      const std::string seen = read_file(report());
      EXPECT_EQ(value_of(seen, "payload"), "from the image");
      EXPECT_EQ(value_of(seen, "mounted"), mode.mount ? "yes" : "no");
    }
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RuntimeTest, WithoutFuseAndNoRoomToExtractSaysBothInOneLine) {
  // $TMPDIR becomes a tmpfs of one page, inside the namespace that also hides FUSE.
  std::vector<std::string> wrapper =
      without_fuse(find_program("mount") + " -t tmpfs -o size=4k none \"$TMPDIR\" && ");
  if (wrapper.empty()) GTEST_SKIP() << "needs root and a private mount namespace to hide /dev/fuse";
  // A no-FUSE mode made on the spot around the wrapper.
  Command start = command({"no FUSE", false, {}, wrapper}, appimage_, {"--exit", "0"});
  HostRun run = run_process(make_options(start.program, start.args, {{"PATH", bare()}}));
  EXPECT_TRUE(run.exited_with(127)) << run.status << " " << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_TRUE(run.err.starts_with("pellark-appimage-runtime: ")) << run.err;
  // The one line must hold the mount's cause, the extraction directory and the extraction's cause.
  for (const std::string& cause : {std::string("/dev/fuse: No such file or directory"),
                                   root_ + "/tmp", std::string("No space left on device")})
    EXPECT_NE(run.err.find(cause), std::string::npos) << cause << " in " << run.err;
  EXPECT_FALSE(path_exists(report()));
}

// As a desktop user: the runtime as `nobody` in a private mount namespace whose /dev/fuse is open
// to everyone, as on a desktop, mounting and unmounting through the setuid fusermount3, or with
// fusermount3 made unusable. The test's directory becomes that user's.
class UserRuntimeTest : public RuntimeTest {
 protected:
  // as_user repeats 65534 in its setpriv arguments; the two must agree.
  static constexpr uid_t kUser = 65534;

  void SetUp() override {
    RuntimeTest::SetUp();
    if (HasFatalFailure()) return;
    // Skipping after the base SetUp still leaves TearDown to check leftovers.
    if (::geteuid() != 0 || !fuse_available() || without_fuse().empty() ||
        ::access(find_program("setpriv").c_str(), X_OK) != 0 ||
        ::access(find_program("fusermount3").c_str(), X_OK) != 0)
      GTEST_SKIP()
          << "needs root, /dev/fuse, a private mount namespace, setpriv(1) and fusermount3";
    // root_ must be reachable by the user, and every entry, links included through lchown, becomes
    // the user's so the runtime can read the image and write in tmp.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    ASSERT_EQ(::chown(root_.c_str(), kUser, kUser), 0);
    // Holds the tmpfs that as_user mounts for the FUSE node.
    fs::create_directories(root_ + "/dev");
  }

  // The command that starts `appimage_` as the user; `extra` runs first, as root, in the namespace.
  Command as_user(bool fusermount, std::vector<std::string> args, const std::string& extra = "") {
    // The node is made in root_/dev and bind-mounted over /dev/fuse, so only this namespace sees a
    // /dev/fuse open to everyone.
    std::string script = find_program("mount") + " -t tmpfs -o mode=0755 none '" + root_ +
                         "/dev' && " + device_node(root_ + "/dev/fuse", "fuse", "10 229") +
                         find_program("mount") + " --bind '" + root_ + "/dev/fuse' /dev/fuse && ";
    if (!fusermount) {
      // Where it stood, a file nobody may run.
      script += ": >'" + root_ + "/dev/nothing' && " + find_program("mount") + " --bind '" + root_ +
                "/dev/nothing' '" + find_program("fusermount3") + "' && ";
    }
    // setpriv drops to the user with no supplementary groups and execs "$0", the AppImage placed
    // right after the script, with the remaining arguments.
    script += extra + "exec " + find_program("setpriv") +
              " --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$@\"";
    // Everything runs in a private mount namespace, so the binds vanish when the command ends.
    Command start{private_mounts_program(), {find_program("sh"), "-c", script, appimage_}};
    start.args.insert(start.args.end(), args.begin(), args.end());
    return start;
  }
};

TEST_F(UserRuntimeTest, MountsThroughFusermount3OrExtractsWithoutIt) {
  struct Row {
    const char* name;
    bool fusermount;
    std::string path;
  };
  // Without fusermount3 the PATH is bare too, so the runtime must fall back to extraction.
  const Row rows[] = {{"fusermount3", true, fusermount_only()}, {"no fusermount3", false, bare()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)::unlink(report().c_str());
    Command start = as_user(row.fusermount, {"--exit", "5", "an argument"});
    HostRun run = run_process(make_options(start.program, start.args, {{"PATH", row.path}}));
    EXPECT_TRUE(run.exited_with(5)) << run.status << " " << run.err;
    // Only the row without fusermount3 prints the fallback line, naming that cause.
    expect_fallback_line(run.err, !row.fusermount, "no fusermount3");
    const std::string seen = read_file(report());
    EXPECT_EQ(args_of(seen), (std::vector<std::string>{"--exit", "5", "an argument"}));
    EXPECT_EQ(value_of(seen, "payload"), "from the image");
    EXPECT_EQ(value_of(seen, "mounted"), row.fusermount ? "yes" : "no");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(UserRuntimeTest, WithoutFusermount3AndNoRoomToExtractSaysBothInOneLine) {
  Command start =
      as_user(false, {"--exit", "0"},
              find_program("mount") + " -t tmpfs -o size=4k,mode=0777 none \"$TMPDIR\" && ");
  HostRun run = run_process(make_options(start.program, start.args, {{"PATH", bare()}}));
  EXPECT_TRUE(run.exited_with(127)) << run.status << " " << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  for (const std::string& cause :
       {std::string("no fusermount3"), root_ + "/tmp", std::string("No space left on device")})
    EXPECT_NE(run.err.find(cause), std::string::npos) << cause << " in " << run.err;
  EXPECT_FALSE(path_exists(report()));
}

// ---- Hostile images, killed processes, hang-ups ----

bool wait_until(const std::function<bool()>& done, milliseconds limit = milliseconds(20000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

bool process_exists(pid_t pid) {
  // A zombie still has its /proc entry, so it counts as existing here.
  return path_exists("/proc/" + std::to_string(pid));
}

// The children of `parent`, from every process's stat line.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (!std::ranges::all_of(pid, ::isdigit)) continue;
    std::string stat;
    try {
      stat = read_file(process.path().string() + "/stat");
    } catch (const std::exception&) {
      continue;  // gone meanwhile
    }
    // pid (comm) state ppid ...: comm may hold anything, so from the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // close + 2 steps past ") ", so the stream starts at the state field, then ppid.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(pid));
  }
  return found;
}

TEST_F(RuntimeTest, CraftedDirectoryEntryIsRefusedAndNothingCrashes) {
  // "zz" in sub/ declares a 3000-byte name (the format allows 256), patched into an image with
  // uncompressed tables, where the entry's name size sits right before its name.
  fs::create_directories(root_ + "/crafted/sub/zz");
  write_file(root_ + "/crafted/sub/zz/file", "inside\n");
  write_file(root_ + "/crafted/AppRun", kAppRun, 0755);
  fs::create_directories(root_ + "/crafted/usr/bin");
  write_file(root_ + "/crafted/usr/bin/payload", "from the image\n");
  const std::string file =
      appimage_of(root_ + "/crafted", "crafted", {"-all-root", "-noI", "-noD", "-noF", "-noX"});
  std::string bytes = read_file(file);
  const size_t at = bytes.find("zz", read_file(kRuntime).size());
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find("zz", at + 1), std::string::npos);
  ASSERT_EQ(bytes.substr(at - 2, 2), std::string("\x01\x00", 2));  // "zz": two bytes, less one
  // 2999 is stored as the size less one, low byte first, so the entry declares a 3000-byte name.
  bytes[at - 2] = static_cast<char>(2999 & 0xff);
  bytes[at - 1] = static_cast<char>(2999 >> 8);
  write_file(file, bytes, 0755);
  const std::string cwd = root_ + "/in a dir";

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
  };
  // Plain extraction exits 1; extraction to run exits 127, as when no usable image is found.
  const Row rows[] = {
      {"--appimage-extract", {"--appimage-extract"}, {{"PATH", bare()}}, 1},
      {"extracted to run",
       {"--exit", "0"},
       {{"APPIMAGE_EXTRACT_AND_RUN", "1"}, {"PATH", bare()}},
       127},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostRun run = run_process(make_options(file, row.args, row.env, cwd));
    EXPECT_TRUE(run.exited_with(row.status)) << run.exited << " " << run.status << " " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The message names the directory holding the bad entry, /sub.
    EXPECT_NE(run.err.find("the image is damaged at /sub"), std::string::npos) << run.err;
    EXPECT_FALSE(path_exists(report()));
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  if (!fuse_available()) GTEST_SKIP() << "no usable /dev/fuse: the mounted image is not tried";
  // TMPDIR points to root_/tmp here, so leftovers checks the mount directory afterwards.
  MountOption runtime(file, {"PATH=" + fusermount_only(), "TMPDIR=" + root_ + "/tmp"}, root_);
  ASSERT_GT(runtime.pid(), 0);
  const std::string& dir = runtime.dir();
  ASSERT_TRUE(mounted(dir)) << dir;
  // Listing the directory and looking the entry up fail; the file system goes on serving.
  std::error_code error;
  // Iterates with error codes only; the loop stops at the first failure, which must be EIO.
  for (fs::directory_iterator it(dir + "/sub", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
  }
  EXPECT_EQ(error.value(), EIO) << error.message();
  struct stat st {};
  EXPECT_EQ(::lstat((dir + "/sub/zz").c_str(), &st), -1);
  // Other files of the same mount still read correctly after the failure.
  EXPECT_EQ(read_file(dir + "/usr/bin/payload"), "from the image\n");
  int status = runtime.interrupt();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(mounted(dir));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RuntimeTest, DamagedOrIncompleteImagesSaySo) {
  const std::string file = read_file(appimage_);
  const size_t offset = read_file(kRuntime).size();
  // The length of the squashfs part after the runtime.
  const size_t image = file.size() - offset;
  struct Row {
    const char* name;
    std::string content;
    std::string says;
  };
  // A preallocated download whose second half never came, and one that stopped early.
  std::string zeros = file;
  // Zeros from halfway through the image to its end, the file keeping its full size.
  std::fill(zeros.begin() + static_cast<std::ptrdiff_t>(offset + image / 2), zeros.end(), '\0');
  const Row rows[] = {
      {"second half zeros", zeros, "the image is damaged or incomplete"},
      {"cut short", file.substr(0, offset + image * 3 / 4), "the image is incomplete"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string broken = root_ + "/apps/" + name_ + "-broken";
    write_file(broken, row.content, 0755);
    // Running and extracting must both fail with one line.
    for (const char* option : {"--exit", "--appimage-extract"}) {
      HostRun run = run_process(make_options(broken, {option}, {}, root_ + "/in a dir"));
      EXPECT_FALSE(run.exited_with(0)) << option;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
      // The failure must be reported as the image's, not as some missing file such as AppRun.
      EXPECT_EQ(run.err.find("No such file"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(path_exists(report()));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(RuntimeTest, DeepTreesNeedNoDescriptorPerLevel) {
  // 1100 nested directories, more than the 1024 descriptors the runtime may open.
  fs::create_directories(root_ + "/deep/usr/bin");
  write_file(root_ + "/deep/AppRun", kAppRun, 0755);
  write_file(root_ + "/deep/usr/bin/payload", "from the image\n");
  // Made level by level: the whole path is longer than a system call takes.
  std::string nested = "/nest";
  // One descriptor at a time: each level is made and opened from its parent, which is then closed.
  int fd = ::open((root_ + "/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // i runs from 0 to 1100: "nest", then 1100 levels named d, each added to nested for the walk
  // back.
  for (int i = 0; i <= 1100 && fd >= 0; ++i) {
    const char* name = i == 0 ? "nest" : "d";
    if (i > 0) nested += "/d";
    int next = ::mkdirat(fd, name, 0755) == 0
                   ? ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                   : -1;
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(fd);
  ASSERT_GE(leaf, 0);
  ASSERT_EQ(::write(leaf, "at the bottom\n", 14), 14);
  ::close(leaf);
  const std::string file = appimage_of(root_ + "/deep", "deep", {"-all-root"});
  const std::string cwd = root_ + "/in a dir";

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Row rows[] = {
      {"--appimage-extract", {"--appimage-extract"}, {{"PATH", bare()}}},
      {"extracted to run", {"--exit", "0"}, {{"APPIMAGE_EXTRACT_AND_RUN", "1"}, {"PATH", bare()}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)::unlink(report().c_str());
    // ulimit -n 1024 in the shell before exec limits the runtime to 1024 descriptors, fewer than
    // the tree's depth.
    std::vector<std::string> args = {"-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", file};
    args.insert(args.end(), row.args.begin(), row.args.end());
    HostRun run = run_process(make_options(find_program("sh"), args, row.env, cwd));
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // The report comes from the extract-and-run row; plain extraction writes none.
  EXPECT_EQ(value_of(read_file(report()), "payload"), "from the image");
  // The extracted leaf, reached level by level as it was made.
  fd = ::open((cwd + "/squashfs-root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Walks nested from index 1, past its leading '/', one component per openat, as the tree was
  // made.
  for (size_t at = 1; fd >= 0 && at < nested.size();) {
    size_t end = std::min(nested.find('/', at), nested.size());
    int next =
        ::openat(fd, nested.substr(at, end - at).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    at = end + 1;
  }
  ASSERT_GE(fd, 0);
  char text[64] = {};
  int bottom = ::openat(fd, "leaf", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  ASSERT_GE(bottom, 0);
  // Exactly 14 bytes means the leaf's content and nothing more; text was zeroed, so it ends as a C
  // string.
  EXPECT_EQ(::read(bottom, text, sizeof text), 14);
  ::close(bottom);
  EXPECT_STREQ(text, "at the bottom\n");
  HostRun removed =
      run_process(make_options(find_program("rm"), {"-rf", cwd + "/squashfs-root"}, {}, cwd));
  EXPECT_TRUE(removed.exited_with(0)) << removed.err;
}

TEST_F(RuntimeTest, KillingAnyOfItsProcessesLeavesNoDeadMount) {
  if (!fuse_available()) GTEST_SKIP() << "no usable /dev/fuse: the runtime cannot mount";
  const std::string canonical = fs::canonical(appimage_).string();
  // Inside this test kRuntime names the enumerator, hiding the runtime path constant.
  enum Victim { kRuntime, kServer, kAppRun };
  struct Row {
    const char* name;
    Victim victim;
  };
  const Row rows[] = {{"the runtime", kRuntime}, {"the server", kServer}, {"AppRun", kAppRun}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)::unlink(report().c_str());
    Started runtime(appimage_, {"--sleep"},
                    {"TMPDIR=" + root_ + "/tmp", "REPORT=" + report(), "PATH=" + fusermount_only(),
                     "APPRUN_PATH=" + test_path()},
                    root_);
    ASSERT_GT(runtime.pid(), 0);
    ASSERT_TRUE(wait_for_file(report(), milliseconds(20000)));
    const std::string seen = read_file(report());
    const std::string appdir = value_of(seen, "APPDIR");
    // AppRun reports its own pid; the runtime's other child is its file system server, and exactly
    // one must exist.
    const pid_t apprun = std::stoi(value_of(seen, "pid"));
    std::vector<pid_t> others = children_of(runtime.pid());
    std::erase(others, apprun);
    ASSERT_EQ(others.size(), 1u) << "the runtime has no server process";
    const pid_t server = others[0];

    // Killing the runtime must leave AppRun and its mount working; the mount goes only once AppRun
    // ends.
    if (row.victim == kRuntime) {
      ASSERT_EQ(::kill(runtime.pid(), SIGKILL), 0);
      EXPECT_NE(runtime.wait(), -1);
      // The application goes on reading its image; when it ends, the mount goes.
      EXPECT_EQ(read_file(appdir + "/usr/bin/payload"), "from the image\n");
      EXPECT_TRUE(process_exists(apprun));
      ASSERT_EQ(::kill(apprun, SIGTERM), 0);
    } else {
      // Killing the server or AppRun ends the runtime with 128 + SIGKILL, and AppRun must not
      // outlive a dead server.
      ASSERT_EQ(::kill(row.victim == kServer ? server : apprun, SIGKILL), 0);
      int status = runtime.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
      // No application is left on a dead file system.
      EXPECT_FALSE(process_exists(apprun));
    }
    EXPECT_TRUE(wait_until([&] { return !mounted(appdir) && !path_exists(appdir); })) << appdir;
    EXPECT_TRUE(wait_until([&] { return !process_exists(server) && !process_exists(apprun); }));
    // Once everything has ended, nothing may still have the image open.
    EXPECT_EQ(processes_holding(canonical), std::vector<std::string>{});
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(RuntimeTest, ServesWhatAppRunLeftRunningUntilItsLastUse) {
  if (!fuse_available()) GTEST_SKIP() << "no usable /dev/fuse: the runtime cannot mount";
  const std::string canonical = fs::canonical(appimage_).string();
  struct Row {
    const char* name;
    std::string how;
  };
  std::vector<Row> rows = {{"working directory in the mount", "plain"}};
  // The namespace row needs root and private mounts, which without_fuse probes.
  if (!without_fuse().empty()) rows.push_back({"in a mount namespace of its own", "unshared"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* file : {"", ".in", ".go", ".child"}) (void)::unlink((report() + file).c_str());
    // PRIVATE_MOUNTS tells AppRun which program runs the reader in a namespace of its own.
    HostRun run = run_process(
        make_options(appimage_, {"--leave-child", row.how},
                     {{"PATH", fusermount_only()}, {"PRIVATE_MOUNTS", private_mounts_program()}}));
    // AppRun's end ends the runtime at once, with nothing said.
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    EXPECT_EQ(run.err, "");
    const std::string appdir = value_of(read_file(report()), "APPDIR");
    // The mount is gone from this namespace and its directory removed, yet the reader started
    // before has not read yet.
    EXPECT_FALSE(mounted(appdir));
    EXPECT_FALSE(path_exists(appdir));
    EXPECT_FALSE(path_exists(report() + ".child"));

    // Releases the reader: it reads the payload through its working directory inside the image.
    write_file(report() + ".go", "");
    ASSERT_TRUE(wait_for_file(report() + ".child", milliseconds(20000)));
    EXPECT_EQ(read_file(report() + ".child"), "from the image\n");
    // Its last user gone, the server lets go of the image.
    EXPECT_TRUE(wait_until([&] { return processes_holding(canonical).empty(); }));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(RuntimeTest, HangUpOfItsTerminalReachesAppRun) {
  // The runtime leads the session of a pseudo-terminal, as under `xterm -e` or `ssh -t`; the
  // terminal goes away.
  std::vector<Mode> rows = {
      {"APPIMAGE_EXTRACT_AND_RUN=1", false, {{"APPIMAGE_EXTRACT_AND_RUN", "1"}}, {}}};
  if (fuse_available()) rows.push_back({"FUSE mount", true, {}, {}});
  for (const Mode& mode : rows) {
    SCOPED_TRACE(mode.name);
    (void)::unlink(report().c_str());
    // O_NOCTTY keeps the test from taking the terminal as its own.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    // The test's own environment (sanitizer settings included) with the run's.
    std::vector<std::string> env = {"TMPDIR=" + root_ + "/tmp", "REPORT=" + report(),
                                    "APPRUN_PATH=" + test_path(), "PATH=" + fusermount_only()};
    for (const auto& [name, value] : mode.env) env.push_back(name + "=" + value);
    // Built before fork, since the child may only make async-signal-safe calls.
    std::vector<std::string> env_text = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = appimage_, arg = "--sleep";
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls: a new session whose controlling terminal is the slave.
      ::setsid();
      // After setsid, the first terminal opened without O_NOCTTY becomes the session's controlling
      // terminal, making the runtime its session leader.
      int tty = ::open(terminal.c_str(), O_RDWR);
      if (tty < 0) ::_exit(126);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      if (tty > 2) ::close(tty);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    bool ready = wait_for_file(report(), milliseconds(20000));
    const std::string appdir = ready ? value_of(read_file(report()), "APPDIR") : "";
    ::close(master);  // the hang-up
    int status = 0;
    // Closing the only master descriptor hangs up the terminal, which sends SIGHUP to the session
    // leader; the runtime must end with 128 + SIGHUP.
    bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    // A runtime that outlives its terminal is killed with its group; setsid made pid the group id.
    if (!ended) {
      (void)::kill(-pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ready);
    EXPECT_TRUE(ended) << "the runtime outlived its terminal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGHUP) << status;
    EXPECT_FALSE(mounted(appdir));
    EXPECT_TRUE(wait_until([&] { return leftovers().empty(); })) << leftovers().size();
  }
}

// ---- What the format promises ----

TEST_F(RuntimeTest, ExtractAndRunAsTheFormatAsksForIt) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool kept;  // the extracted tree stays
  };
  // The option form, APPIMAGE_EXTRACT_AND_RUN set to anything including empty, and NO_CLEANUP
  // keeping the tree.
  const Row rows[] = {
      {"--appimage-extract-and-run",
       {"--appimage-extract-and-run", "--exit", "7", "x y"},
       {},
       false},
      {"APPIMAGE_EXTRACT_AND_RUN=yes",
       {"--exit", "7", "x y"},
       {{"APPIMAGE_EXTRACT_AND_RUN", "yes"}},
       false},
      {"APPIMAGE_EXTRACT_AND_RUN= (empty)",
       {"--exit", "7", "x y"},
       {{"APPIMAGE_EXTRACT_AND_RUN", ""}},
       false},
      {"NO_CLEANUP",
       {"--appimage-extract-and-run", "--exit", "7", "x y"},
       {{"NO_CLEANUP", "1"}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)::unlink(report().c_str());
    auto env = row.env;
    // PATH holds fusermount3, so extraction is chosen here, not forced by a missing tool.
    env.push_back({"PATH", fusermount_only()});
    HostRun run = run_process(make_options(appimage_, row.args, env));
    EXPECT_TRUE(run.exited_with(7)) << run.status << " " << run.err;
    EXPECT_EQ(run.err, "");
    const std::string seen = read_file(report());
    EXPECT_EQ(args_of(seen), (std::vector<std::string>{"--exit", "7", "x y"}));
    EXPECT_EQ(value_of(seen, "mounted"), "no");
    const std::string appdir = value_of(seen, "APPDIR");
    EXPECT_TRUE(appdir.starts_with(root_ + "/tmp/.extract_" + name_)) << appdir;
    EXPECT_EQ(path_exists(appdir + "/usr/bin/payload"), row.kept);
    // The kept tree is removed before leftovers is checked.
    if (row.kept) fs::remove_all(fs::path(appdir).parent_path());
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(RuntimeTest, AppRunGetsArgvZeroAsTheAppImageWasStarted) {
  // AppRun is bash itself: with -c and nothing after the command, $0 is its argv[0].
  fs::create_directories(root_ + "/shell");
  // AppRun is a link to bash itself.
  fs::create_symlink(find_program("bash"), root_ + "/shell/AppRun");
  const std::string file = appimage_of(root_ + "/shell", "shell");
  ASSERT_EQ(::symlink(file.c_str(), (root_ + "/links/started as").c_str()), 0);
  for (const Mode& mode : modes(fusermount_only(), bare())) {
    SCOPED_TRACE(mode.name);
    (void)::unlink(report().c_str());
    // $0 is the argv[0] the runtime gave AppRun; it must be the link's path as typed.
    Command start = command(mode, "../links/started as", {"-c", "printf %s \"$0\" >\"$REPORT\""});
    HostRun run =
        run_process(make_options(start.program, start.args, mode.env, root_ + "/in a dir"));
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    EXPECT_EQ(read_file(report()), "../links/started as");
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RuntimeTest, UpdateInformationAndSignatureSectionsArePrinted) {
  // The sections tools fill in after the build: present and empty as built.
  HostRun elf = run_process(make_options(find_program("readelf"), {"-S", "-W", appimage_}));
  ASSERT_TRUE(elf.exited_with(0)) << elf.err;
  for (const char* name : {".upd_info", ".sha256_sig", ".sig_key"})
    EXPECT_NE(elf.out.find(name), std::string::npos) << name;
  struct Row {
    const char* option;
    const char* section;
    std::string text;
  };
  const Row rows[] = {
      {"--appimage-updateinformation", ".upd_info", "zsync|https://example.invalid/P.zsync"},
      {"--appimage-signature", ".sha256_sig", "-----BEGIN PGP SIGNATURE-----"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    HostRun empty = run_process(make_options(appimage_, {row.option}));
    EXPECT_TRUE(empty.exited_with(0)) << empty.err;
    // An empty section prints a lone newline.
    EXPECT_EQ(empty.out, "\n");
    // Written into the section as such a tool does: at its offset in the file.
    HostRun dumped = run_process(make_options(
        PELLARK_OBJCOPY, {"--dump-section", std::string(row.section) + "=" + root_ + "/section",
                          appimage_, root_ + "/ignored"}));
    ASSERT_TRUE(dumped.exited_with(0)) << dumped.err;
    EXPECT_EQ(read_file(root_ + "/section"),
              std::string(read_file(root_ + "/section").size(), '\0'));
    size_t offset = 0;
    std::istringstream lines(elf.out);
    // Reads readelf -S -W lines: after ']' come name, type, address and file offset, the last in
    // hex.
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line.substr(line.find(']') + 1));
      std::string name, type, address, at;
      fields >> name >> type >> address >> at;
      if (name == row.section) offset = std::stoul(at, nullptr, 16);
    }
    ASSERT_NE(offset, 0u);
    std::string bytes = read_file(appimage_);
    // Writes the text over the start of the section in a copy of the file, as a tool filling it
    // after the build would.
    bytes.replace(offset, row.text.size(), row.text);
    const std::string filled = root_ + "/apps/" + name_ + "-filled";
    write_file(filled, bytes, 0755);
    HostRun run = run_process(make_options(filled, {row.option}));
    EXPECT_TRUE(run.exited_with(0)) << run.err;
    EXPECT_EQ(run.out, row.text + "\n");
  }
}

TEST_F(RuntimeTest, PortableHomeAndConfigBesideTheAppImage) {
  const std::string canonical = fs::canonical(appimage_).string();
  // HOME passes through unchanged while no portable directory exists.
  HostRun before = run_process(make_options(appimage_, {"--exit", "0"}, {{"HOME", root_}}));
  ASSERT_TRUE(before.exited_with(0)) << before.err;
  EXPECT_EQ(value_of(read_file(report()), "HOME"), root_);
  struct Row {
    const char* option;
    const char* suffix;
    const char* variable;
  };
  const Row rows[] = {{"--appimage-portable-home", ".home", "HOME"},
                      {"--appimage-portable-config", ".config", "XDG_CONFIG_HOME"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    // Each option creates the directory beside the canonical file and prints its path.
    HostRun made = run_process(make_options(appimage_, {row.option}));
    EXPECT_TRUE(made.exited_with(0)) << made.err;
    EXPECT_EQ(made.out, canonical + row.suffix + "\n");
    EXPECT_TRUE(fs::is_directory(canonical + row.suffix));
    (void)::unlink(report().c_str());
    HostRun run = run_process(make_options(appimage_, {"--exit", "0"}, {{"HOME", root_}}));
    EXPECT_TRUE(run.exited_with(0)) << run.err;
    // Once it exists, a plain run points HOME or XDG_CONFIG_HOME at it instead of the value given.
    EXPECT_EQ(value_of(read_file(report()), row.variable), canonical + row.suffix);
  }
}

TEST_F(RuntimeTest, TargetAppImageIsRunInsteadOfItsOwnFile) {
  // Another AppImage, with another payload: this runtime runs its image and names it.
  write_file(root_ + "/bundle/payload", "from the target\n", 0644);
  // Built from the same bundle with another payload, so the report shows whose image ran.
  const std::string target = root_ + "/apps/" + name_ + "-target.AppImage";
  HostRun made = run_process(make_options(
      kMakeAppImage,
      {"--bundle", root_ + "/bundle", "--output", target, "--runtime", kRuntime, "--arch",
       PELLARK_MANIFEST_ARCH, "--apprun", root_ + "/AppRun", "--version", "1.0.1"}));
  ASSERT_TRUE(made.exited_with(0)) << made.err;
  for (const Mode& mode : modes(fusermount_only(), bare())) {
    SCOPED_TRACE(mode.name);
    (void)::unlink(report().c_str());
    auto env = mode.env;
    env.push_back({"TARGET_APPIMAGE", target});
    Command start = command(mode, appimage_, {"--exit", "0"});
    HostRun run = run_process(make_options(start.program, start.args, env));
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    const std::string seen = read_file(report());
    EXPECT_EQ(value_of(seen, "payload"), "from the target");
    // APPIMAGE names the target, canonical, not the file started.
    EXPECT_EQ(value_of(seen, "APPIMAGE"), fs::canonical(target).string());
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellark::testing
