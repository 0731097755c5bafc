// Temporary installed layouts and child-process runs for the tests.
#include "support/installed_layout.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

// The test's own environment, copied by run_process before it scrubs and applies the options.
extern char** environ;

namespace pellark::testing {

namespace {

// Ends the whole test binary with errno's text; a caller whose failure is not in errno sets errno
// first, as the posix_spawn path does.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

// Reads the whole file into memory and writes it with exactly `mode`, so the copied host and
// library stay executable.
void copy_file(const std::string& from, const std::string& to, unsigned mode) {
  write_file(to, read_file(from), mode);
}

// Variables the host, the library or the framework react to: a test states them explicitly.
constexpr const char* kScrubbed[] = {
    "PELLARK_HOST_MODE", "APPIMAGE",         "APPDIR",        "ARGV0",
    "VELOPACK_FIRSTRUN", "VELOPACK_RESTART", "VELOPACK_DEBUG"};

}  // namespace

// Splits on '\n' without keeping it; a final newline adds no empty line. For example "a\n\nb\n"
// gives "a", "", "b", and empty output gives no lines.
std::vector<std::string> HostRun::out_lines() const {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Both paths are compile definitions set by the build.
std::string built_host_path() {
  return PELLARK_HOST_EXE;
}
std::string built_library_path() {
  return PELLARK_UPDATER_SO;
}

HostRun run_process(const HostOptions& options) {
  // Some tests close stdin early on purpose; a broken pipe must not end the test binary.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;

  // The map keeps one value per name, with the later of duplicate entries winning, and emits them
  // sorted; entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The order matters: scrubbed names go first, so set_env can put one back; unset_env runs last
  // and wins over set_env.
  for (const char* name : kScrubbed) env.erase(name);
  for (const auto& [name, value] : options.set_env) env[name] = value;
  for (const auto& name : options.unset_env) env.erase(name);

  // envp and argv point into these strings, so the strings must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_text;
  arg_text.push_back(options.program);
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_CLOEXEC keeps the child from inheriting the pipe ends; dup2 onto 0, 1 and 2 gives the child
  // copies without that flag.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    die("pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead its own group, so kill(-pid) on timeout also reaches
  // anything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number instead of setting errno, so it is copied into errno for
  // die's message.
  if (rc != 0) {
    errno = rc;
    die("posix_spawn " + options.program);
  }

  HostRun run;
  int in_fd = in[1];
  size_t in_done = 0;
  // Empty input closes stdin at once so the child sees end-of-file; otherwise the pipe is made
  // non-blocking so a full pipe cannot stall this loop.
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    (void)::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int wstatus = 0;
  bool reaped = false;
  char buffer[65536];

  // With `block`, the fd is still blocking and poll said it is readable, so only one read is safe.
  // Without it, the fd is non-blocking and the loop reads until EAGAIN. End-of-file or a real
  // error closes the fd.
  auto drain = [&](int i, bool block) {
    while (fds[i] >= 0) {
      ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        if (block) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fds[i]);
        fds[i] = -1;
      }
      return;
    }
  };

  // Each pass checks for exit, then the deadline, then moves data, so output keeps flowing while
  // the child runs.
  while (!reaped) {
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    // Timeout kills the whole group and reaps the child; the status then reports SIGKILL.
    if (std::chrono::steady_clock::now() > deadline) {
      (void)::kill(-pid, SIGKILL);
      (void)waitpid(pid, &wstatus, 0);
      reaped = true;
      run.timed_out = true;
      break;
    }
    pollfd p[3];
    int count = 0;
    int index[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[count] = {fds[i], POLLIN, 0};
        index[count++] = i;
      }
    }
    if (in_fd >= 0) {
      p[count] = {in_fd, POLLOUT, 0};
      index[count++] = 2;
    }
    // The 20 ms limit makes sure waitpid and the deadline are checked again even when no pipe is
    // ready.
    int ready = ::poll(p, static_cast<nfds_t>(count), 20);
    if (ready <= 0) continue;
    for (int k = 0; k < count; ++k) {
      if (p[k].revents == 0) continue;
      // Index 2 marks the stdin entry and 0 and 1 the output sinks.
      if (index[k] < 2) {
        drain(index[k], true);
      } else {
        ssize_t n = ::write(in_fd, options.stdin_text.data() + in_done,
                            options.stdin_text.size() - in_done);
        if (n > 0) in_done += static_cast<size_t>(n);
        // With SIGPIPE ignored, a child that closed stdin gives EPIPE here, which drops the rest
        // of the input instead of killing the tests.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_done == options.stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
      }
    }
  }
  // The child is gone, so everything it wrote is already in the pipes; a process it started
  // may still hold them open, which is why this drains without waiting for end-of-file.
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 0) continue;
    (void)::fcntl(fds[i], F_SETFL, O_NONBLOCK);
    drain(i, false);
    if (fds[i] >= 0) ::close(fds[i]);
  }
  if (in_fd >= 0) ::close(in_fd);

  // A timed-out child keeps exited false; if it was killed, status holds the signal number.
  if (!run.timed_out && WIFEXITED(wstatus)) {
    run.exited = true;
    run.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    run.status = WTERMSIG(wstatus);
  }
  return run;
}

// The host and library are real build outputs; UpdateNix and the AppImage are shell stubs that
// exit 0.
InstalledLayout::InstalledLayout(const std::string& id, const std::string& version,
                                 const std::string& os, const std::string& arch)
    : dir_("pellark-layout") {
  std::filesystem::create_directories(bin_dir() + "/lib");
  std::filesystem::create_directories(apps_dir());
  copy_file(built_host_path(), host_path(), 0755);
  copy_file(built_library_path(), bin_dir() + "/lib/libpellark_updater.so", 0755);
  write_file(updater_path(), "#!/bin/sh\nexit 0\n", 0755);
  write_file(appimage_path(), "#!/bin/sh\nexit 0\n", 0755);
  write_manifest(id, version, os, arch);
}

void InstalledLayout::write_manifest(const std::string& id, const std::string& version,
                                     const std::string& os, const std::string& arch) const {
  write_file(manifest_path(), write_manifest_xml(id, version, os, arch));
}

HostRun InstalledLayout::run_host(HostOptions options) const {
  if (options.program.empty()) options.program = host_path();
  if (options.cwd.empty()) options.cwd = root();
  // APPIMAGE goes first in set_env, so a caller's own APPIMAGE entry, applied later, replaces it,
  // and unset_env can remove it.
  options.set_env.insert(options.set_env.begin(), {"APPIMAGE", appimage_path()});
  return run_process(options);
}

HostRun InstalledLayout::call(const std::vector<std::string>& requests, HostOptions options) const {
  options.args = requests;
  // The mode goes ahead of the caller's entries, so a test can override it; any args already in
  // `options` are replaced by `requests`.
  options.set_env.insert(options.set_env.begin(), {"PELLARK_HOST_MODE", "call"});
  return run_host(std::move(options));
}

HostRun InstalledLayout::bootstrap(const std::vector<std::string>& args,
                                   HostOptions options) const {
  options.args = args;
  options.set_env.insert(options.set_env.begin(), {"PELLARK_HOST_MODE", "bootstrap"});
  return run_host(std::move(options));
}

}  // namespace pellark::testing
