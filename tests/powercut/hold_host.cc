// Test host for the power-cut and kept-release tests: answers requests through the library's C
// interface, as the application does, and can stop an install at one call of the operation table
// so the test can cut the power under it, or end the process there. Settings, all optional:
//   PELLARK_HOLD=<entry>:<name>:<before|after>[:<n>]  stop at the n-th call (default 1) of that
//       entry on a path whose last component is <name> ("*": any); for fsync the path is the
//       descriptor's file. Stopping means: write one line to PELLARK_HOLD_FD, then sleep until
//       killed.
//   PELLARK_DIE=<entry>:<name>:<before|after>[:<n>]  the same call, but the process ends there
//       at once (status 137, nothing cleaned up), as if it had been killed.
//   PELLARK_FAIL_START=1  the relaunch fails (ENOENT) without starting anything, so the install
//       rolls back.
//   PELLARK_FAIL_ROLLBACK=1  the rename of "previous.AppImage" fails (EROFS).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pellark_updater.h"
#include "src/sys_ops.h"

namespace {

struct Hold {
  std::string entry;  // empty: never stop
  std::string name;
  bool after = false;
  int nth = 1;
  int seen = 0;
  int fd = -1;
  bool die = false;
};

Hold g_hold;
bool g_fail_start = false;
bool g_fail_rollback = false;

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "pellark_hold_host: %s\n", what);
  std::exit(2);
}

std::string last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string name_of_fd(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? last_component(std::string_view(target, static_cast<size_t>(n))) : "";
}

void maybe_hold(std::string_view entry, bool after, std::initializer_list<std::string_view> names) {
  if (g_hold.entry != entry || g_hold.after != after) return;
  bool named = g_hold.name == "*";
  for (std::string_view name : names) named = named || name == g_hold.name;
  if (!named || ++g_hold.seen != g_hold.nth) return;
  if (g_hold.die) ::_exit(137);
  std::string line = "held " + std::string(after ? "after " : "before ") + std::string(entry);
  for (std::string_view name : names) line += " " + std::string(name);
  line += "\n";
  (void)!::write(g_hold.fd, line.data(), line.size());
  for (;;) ::pause();
}

// Each wrapper keeps the real call's result and errno.
template <typename Call>
auto around(std::string_view entry, std::initializer_list<std::string_view> names, Call call) {
  maybe_hold(entry, false, names);
  auto rc = call();
  int saved = errno;
  maybe_hold(entry, true, names);
  errno = saved;
  return rc;
}

int held_openat(int dir, const char* path, int flags, mode_t mode) {
  return around("openat", {last_component(path)},
                [&] { return pellark::real_sys_ops().openat(dir, path, flags, mode); });
}

int held_fsync(int fd) {
  std::string name = name_of_fd(fd);
  return around("fsync", {name}, [&] { return pellark::real_sys_ops().fsync(fd); });
}

int held_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return around("linkat", {last_component(from), last_component(to)},
                [&] { return pellark::real_sys_ops().linkat(from_dir, from, to_dir, to, flags); });
}

int held_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return around("renameat", {last_component(from), last_component(to)}, [&] {
    if (g_fail_rollback && last_component(from) == "previous.AppImage") return errno = EROFS, -1;
    return pellark::real_sys_ops().renameat(from_dir, from, to_dir, to);
  });
}

int held_unlinkat(int dir, const char* path, int flags) {
  return around("unlinkat", {last_component(path)},
                [&] { return pellark::real_sys_ops().unlinkat(dir, path, flags); });
}

int held_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return around("posix_spawn", {last_component(path)}, [&] {
    if (g_fail_start) return ENOENT;
    return pellark::real_sys_ops().posix_spawn(pid, path, actions, attr, argv, envp);
  });
}

void read_settings() {
  if (const char* fail = std::getenv("PELLARK_FAIL_START")) g_fail_start = *fail == '1';
  if (const char* fail = std::getenv("PELLARK_FAIL_ROLLBACK")) g_fail_rollback = *fail == '1';
  const char* hold = std::getenv("PELLARK_HOLD");
  const char* die = std::getenv("PELLARK_DIE");
  if (die != nullptr && *die != '\0') {
    hold = die;
    g_hold.die = true;
  }
  if (hold == nullptr || *hold == '\0') return;
  std::string text = hold;
  std::string parts[4];
  size_t count = 0;
  for (size_t start = 0; count < 4; ++count) {
    size_t colon = text.find(':', start);
    parts[count] = text.substr(start, colon - start);
    if (colon == std::string::npos) {
      ++count;
      break;
    }
    start = colon + 1;
  }
  if (count < 3 || (parts[2] != "before" && parts[2] != "after")) give_up("bad PELLARK_HOLD");
  g_hold.entry = parts[0];
  g_hold.name = parts[1];
  g_hold.after = parts[2] == "after";
  if (count == 4) g_hold.nth = std::atoi(parts[3].c_str());
  if (g_hold.die) return;
  const char* fd = std::getenv("PELLARK_HOLD_FD");
  if (fd == nullptr) give_up("PELLARK_HOLD without PELLARK_HOLD_FD");
  g_hold.fd = std::atoi(fd);
  // The relaunched AppImage must not keep the test waiting on this pipe.
  if (::fcntl(g_hold.fd, F_SETFD, FD_CLOEXEC) != 0) give_up("PELLARK_HOLD_FD not open");
}

}  // namespace

int main(int argc, char** argv) {
  // A held host must not outlive a test that died.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  read_settings();
  pellark::SysOps ops = pellark::real_sys_ops();
  ops.openat = held_openat;
  ops.fsync = held_fsync;
  ops.linkat = held_linkat;
  ops.renameat = held_renameat;
  ops.unlinkat = held_unlinkat;
  ops.posix_spawn = held_spawn;
  pellark::sys_ops() = ops;
  for (int i = 1; i < argc; ++i) {
    char* answer = pellark_update_call(argv[i]);
    std::string line = std::string(answer) + "\n";
    pellark_update_free(answer);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
