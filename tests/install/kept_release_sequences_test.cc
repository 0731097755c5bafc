// Generated sequences of installs in this process: starts and rollbacks that fail, processes
// killed at any call of the operation table (reclaim included), clock steps, releases placed by
// hand and junk in the work root, with the kept-release invariant checked after every step.
// Seeded: PELLARK_KEPT_SEED picks the seed, PELLARK_KEPT_SEQUENCES the count (the suite runs a
// few thousand; 100000 for a long run). A failure names the seed and sequence that reproduce it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/unique_fd.h"
#include "src/install.h"
#include "src/started_from.h"
#include "src/sys_ops.h"
#include "src/work_dirs.h"
#include "support/file_checks.h"
#include "support/installation_config.h"
#include "support/manifest_xml.h"
#include "support/release_package.h"
#include "support/rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pellark {
namespace {

using testing::PrintTo;
using testing::read_file;
using testing::write_file;
using testing::write_manifest_xml;

constexpr std::string_view kTag = "# release ";

std::string release_text(const std::string& version) {
  return "#!/bin/sh\nexit 0\n" + std::string(kTag) + version + "\n";
}

std::string version_in(const std::string& path) {
  const std::string text = read_file(path);
  const size_t at = text.find(kTag);
  if (at == std::string::npos) return "?";
  const size_t from = at + kTag.size();
  return text.substr(from, text.find('\n', from) - from);
}

// ---- The process's death, at one call of the operation table ---------------------------------

struct Killed {};

// The calls of the current process so far and the one it dies at (0: none), before or after it
// is made; "entry" narrows the count to one entry of the table.
struct Death {
  const char* entry = nullptr;
  int at = 0;
  bool after = false;
};

Death g_death;
int g_calls = 0;
bool g_start_works = true;
bool g_rollback_fails = false;
bool g_started = false;  // the new release was started before the process died

void step(const char* entry, bool after) {
  if (g_death.entry != nullptr && std::strcmp(entry, g_death.entry) != 0) return;
  if (!after) ++g_calls;
  if (g_calls == g_death.at && after == g_death.after) throw Killed{};
}

template <auto Member, class Fn>
struct Dying;

template <auto Member, class R, class... Args>
struct Dying<Member, R (*)(Args...)> {
  static inline const char* name = "";
  static R call(Args... args) {
    step(name, false);
    R rc = (real_sys_ops().*Member)(args...);
    const int saved = errno;
    step(name, true);
    errno = saved;
    return rc;
  }
};

template <auto Member>
auto dying(const char* name) {
  using Entry = Dying<Member, std::remove_cvref_t<decltype(real_sys_ops().*Member)>>;
  Entry::name = name;
  return &Entry::call;
}

// Durability is the power-cut tests' matter; here a sync only counts as a step.
int counted_fsync(int) {
  step("fsync", false);
  step("fsync", true);
  return 0;
}

int counted_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  step("renameat", false);
  int rc = -1;
  if (g_rollback_fails && std::string_view(from) == "previous.AppImage") {
    errno = EROFS;
  } else {
    rc = real_sys_ops().renameat(from_dir, from, to_dir, to);
  }
  const int saved = errno;
  step("renameat", true);
  errno = saved;
  return rc;
}

// Nothing is run: a release that starts is marked started.
int counted_spawn(pid_t* pid, const char*, const posix_spawn_file_actions_t*,
                  const posix_spawnattr_t*, char* const[], char* const[]) {
  step("posix_spawn", false);
  if (!g_start_works) return ENOENT;
  *pid = 1;
  g_started = true;
  step("posix_spawn", true);
  return 0;
}

SysOps dying_ops() {
  SysOps ops = real_sys_ops();
  ops.chmod = dying<&SysOps::chmod>("chmod");
  ops.fchmod = dying<&SysOps::fchmod>("fchmod");
  ops.fstatat = dying<&SysOps::fstatat>("fstatat");
  ops.mkdirat = dying<&SysOps::mkdirat>("mkdirat");
  ops.openat = dying<&SysOps::openat>("openat");
  ops.fsync = counted_fsync;
  ops.syncfs = counted_fsync;
  ops.linkat = dying<&SysOps::linkat>("linkat");
  ops.renameat = counted_renameat;
  ops.unlinkat = dying<&SysOps::unlinkat>("unlinkat");
  ops.posix_spawn = counted_spawn;
  return ops;
}

// ---- Steps ------------------------------------------------------------------------------------

enum class Kind {
  Install,  // the running process installs a new release (it reclaims first, as requests do)
  Prepare,  // the running process's "prepare": the reclaim alone
  Restart,  // the user quits whatever runs and starts the AppImage
  // The user quits, puts a downloaded release at the AppImage path and starts it. It always
  // starts: one that did not would have replaced, by hand, what the updater was keeping.
  HandPlace,
  ClockStep,  // every time on the disk moves by `seconds` against the clock
  Junk,       // hand-made entries in the work root
};

struct Step {
  Kind kind = Kind::Prepare;
  bool starts = true;  // Install: the new release can start
  bool rollback_fails = false;
  Death death;
  long seconds = 0;
};

std::string describe(const Step& s) {
  static constexpr const char* kNames[] = {"install",    "prepare", "restart",
                                           "hand-place", "clock",   "junk"};
  std::string text = kNames[static_cast<int>(s.kind)];
  if (s.kind == Kind::Install) {
    text += s.starts ? "(starts" : "(does not start";
    text += s.rollback_fails ? ", rollback fails)" : ")";
  }
  if (s.death.at != 0)
    text += " killed " + std::string(s.death.after ? "after" : "before") + " call " +
            std::to_string(s.death.at) + (s.death.entry ? std::string(" of ") + s.death.entry : "");
  if (s.kind == Kind::ClockStep) text += " " + std::to_string(s.seconds) + " s";
  return text;
}

// One installation and the user's process of it.
class World {
 public:
  explicit World(const std::string& root) : root_(root) {
    std::filesystem::remove_all(root_);
    config_ = testing::lay_out_installation(root_);
    place("1.0.0", true, ::time(nullptr) - 86400);
    start_from_path();
  }

  // Runs one step; false with `why` when the invariant no longer holds afterwards.
  bool run(const Step& s, std::string& why) {
    bool locked_request_ended = false;  // a locked request ran to its end
    switch (s.kind) {
      case Kind::Install:
        if (running_) locked_request_ended = install(s);
        break;
      case Kind::Prepare:
        if (running_)
          locked_request_ended = as_process(s.death, [&] { reclaim_work_directories(config_); });
        break;
      case Kind::Restart:
        quit();
        start_from_path();
        break;
      case Kind::HandPlace:
        quit();
        place(new_version(), true, ::time(nullptr) - 7 * 86400);
        start_from_path();
        break;
      case Kind::ClockStep:
        shift_times(s.seconds);
        break;
      case Kind::Junk:
        junk();
        break;
    }
    return invariant(locked_request_ended, why);
  }

  const std::string& last_ran() const { return last_ran_; }

 private:
  std::string work_root() const { return config_.staging_dir + "/VelopackTemp"; }

  std::string new_version() { return "1." + std::to_string(++minor_) + ".0"; }

  void place(const std::string& version, bool starts, time_t when) {
    const std::string download = root_ + "/download";
    write_file(download, release_text(version), 0755);
    const timespec times[2] = {{when, 0}, {when, 0}};
    (void)::utimensat(AT_FDCWD, download.c_str(), times, 0);
    if (::rename(download.c_str(), config_.appimage_path.c_str()) != 0)
      throw std::runtime_error("place release");
    if (!starts) unstartable_.push_back(version);
  }

  bool can_start(const std::string& version) const {
    return std::ranges::find(unstartable_, version) == unstartable_.end();
  }

  // The process started from the file at the AppImage path, which its runtime holds open.
  void start_from_path() {
    const std::string version = version_in(config_.appimage_path);
    if (!can_start(version)) return;
    running_file_ = UniqueFd(::open(config_.appimage_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!running_file_ || ::fstat(running_file_.get(), &st) != 0)
      throw std::runtime_error("open AppImage");
    running_ = version;
    running_id_ = file_id(st);
    last_ran_ = version;
    write_file(config_.manifest_path, write_manifest_xml("com.pellark.App", version));
  }

  void quit() {
    running_.reset();
    running_file_.reset();
  }

  // False when the process was killed.
  template <class Body>
  bool as_process(const Death& death, Body body) {
    g_death = death;
    g_calls = 0;
    g_started = false;
    sys_ops() = dying_ops();
    bool killed = false;
    try {
      body();
    } catch (const Killed&) {
      killed = true;
    }
    sys_ops() = real_sys_ops();
    if (killed) quit();
    return !killed;
  }

  bool install(const Step& s) {
    const std::string version = new_version();
    if (!s.starts) unstartable_.push_back(version);
    const std::string package = root_ + "/package.nupkg";
    testing::write_package(package,
                           {{"Pellark.nuspec", write_manifest_xml("com.pellark.App", version)},
                            {"Pellark.AppImage", release_text(version)}});
    g_start_works = s.starts;
    g_rollback_fails = s.rollback_fails;
    bool succeeded = false;
    const bool ended = as_process(s.death, [&] {
      reclaim_work_directories(config_);
      UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
      succeeded = static_cast<bool>(install_release(config_, std::move(fd), version, running_id_));
    });
    // A release that was started runs now, from the file at the AppImage path; the process that
    // started it has ended (or was killed after the start).
    if (g_started || succeeded) {
      quit();
      start_from_path();
    }
    return ended;
  }

  void shift_times(long seconds) {
    std::vector<std::string> paths{config_.appimage_path};
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(work_root(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
      paths.push_back(it->path());
    for (const std::string& path : paths) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      const timespec times[2] = {{st.st_atim.tv_sec + seconds, 0},
                                 {st.st_mtim.tv_sec + seconds, 0}};
      (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }

  void junk() {
    const std::string dir = work_root() + "/tmp_junk" + std::to_string(++junk_);
    std::filesystem::create_directories(dir);
    write_file(dir + "/next.AppImage", "#!/bin/sh\npartial");
    write_file(dir + "/install.record", "not a record\n");
    write_file(work_root() + "/tmp_file" + std::to_string(junk_), "x");
  }

  // At least one copy of the release that last ran; at most one kept copy beyond it once a
  // locked request has run to its end; never more than two kept copies in all. In between, a
  // process killed in an install may leave its work directory beside the copy the reclaim kept,
  // and a release started next (by the install, or by the user) makes both "beyond" until its
  // own first locked request.
  bool invariant(bool locked_request_ended, std::string& why) const {
    struct stat installed {};
    const bool has_installed =
        ::lstat(config_.appimage_path.c_str(), &installed) == 0 && S_ISREG(installed.st_mode);
    const std::string at_path = has_installed ? version_in(config_.appimage_path) : "(none)";
    std::vector<std::string> kept;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(work_root(), ignored)) {
      const std::string previous = entry.path().string() + "/previous.AppImage";
      struct stat st {};
      if (::lstat(previous.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (has_installed && st.st_dev == installed.st_dev && st.st_ino == installed.st_ino) continue;
      kept.push_back(version_in(previous));
    }
    std::string listing = "at the path " + at_path + ", kept:";
    for (const std::string& v : kept) listing += " " + v;
    const bool kept_last = std::ranges::find(kept, last_ran_) != kept.end();
    if (at_path != last_ran_ && !kept_last) {
      why = "no copy of " + last_ran_ + " (last ran); " + listing;
      return false;
    }
    if (locked_request_ended && kept.size() - (kept_last ? 1 : 0) > 1) {
      why = "more than one kept copy beyond " + last_ran_ + "; " + listing;
      return false;
    }
    if (kept.size() > 2) {
      why = "more than two kept copies; " + listing;
      return false;
    }
    return true;
  }

  std::string root_;
  InstallationConfig config_;
  int minor_ = 0;
  int junk_ = 0;
  std::vector<std::string> unstartable_;
  std::optional<std::string> running_;
  std::optional<FileId> running_id_;
  UniqueFd running_file_;
  std::string last_ran_;
};

// Runs the steps in a fresh world; the first broken invariant, with the steps that led there.
std::string run_sequence(const std::string& root, const std::vector<Step>& steps) {
  World world(root);
  std::string log;
  for (const Step& s : steps) {
    log += "\n  " + describe(s);
    std::string why;
    if (!world.run(s, why)) return why + "; after:" + log;
  }
  return "";
}

// ---- Four chains an outside review found, as fixed rows ---------------------------------------

Step step_of(Kind kind) {
  Step s;
  s.kind = kind;
  return s;
}
Step both_fail() {
  Step s = step_of(Kind::Install);
  s.starts = false;
  s.rollback_fails = true;
  return s;
}
Step killed_after_start() {
  Step s = step_of(Kind::Install);
  s.death = {"posix_spawn", 1, true};
  return s;
}
Step clock_back_an_hour() {
  // The clock goes back: everything written so far is an hour ahead of what comes.
  Step s = step_of(Kind::ClockStep);
  s.seconds = 3600;
  return s;
}

struct ChainRow {
  const char* name;
  std::vector<Step> steps;
};

const ChainRow kChains[] = {
    {"three installs whose start and rollback fail",
     {both_fail(), both_fail(), both_fail(), step_of(Kind::Prepare)}},
    {"killed right after the start, then two failures of the started release",
     {killed_after_start(), both_fail(), step_of(Kind::Prepare)}},
    {"the clock stepped back an hour between two failed installs",
     {both_fail(), clock_back_an_hour(), both_fail(), step_of(Kind::Prepare)}},
    {"a release placed by hand, then two failures of it",
     {both_fail(), step_of(Kind::HandPlace), both_fail(), step_of(Kind::Prepare)}},
};

// Nothing here is synced, so memory serves: on a busy disk every rename and unlink of the run
// would otherwise wait for the file system's journal, twenty times as long in all.
testing::TempDir in_memory_if_possible(const char* prefix) {
  const bool shm = ::access("/dev/shm", W_OK | X_OK) == 0;
  testing::ScopedEnv tmpdir("TMPDIR", shm ? "/dev/shm" : std::getenv("TMPDIR"));
  return testing::TempDir(prefix);
}

class Chains : public ::testing::TestWithParam<ChainRow> {};

TEST_P(Chains, KeepTheReleaseThatLastRan) {
  testing::TempDir temp = in_memory_if_possible("pellark-chains");
  EXPECT_EQ(run_sequence(temp.path() + "/w", GetParam().steps), "");
}
INSTANTIATE_TEST_SUITE_P(Rows, Chains, ::testing::ValuesIn(kChains), testing::row_name<ChainRow>);

// ---- Generated sequences ----------------------------------------------------------------------

unsigned long from_env(const char* name, unsigned long otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : otherwise;
}

std::vector<Step> generate(std::mt19937_64& random) {
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  std::vector<Step> steps(std::uniform_int_distribution<size_t>(3, 12)(random));
  for (Step& s : steps) {
    const int roll = std::uniform_int_distribution<int>(0, 99)(random);
    s.kind = roll < 55   ? Kind::Install
             : roll < 67 ? Kind::Prepare
             : roll < 77 ? Kind::Restart
             : roll < 87 ? Kind::HandPlace
             : roll < 95 ? Kind::ClockStep
                         : Kind::Junk;
    s.starts = chance(40);
    s.rollback_fails = chance(60);
    if ((s.kind == Kind::Install || s.kind == Kind::Prepare) && chance(35)) {
      // An install makes some 40 calls of the table; beyond its last, the kill never comes.
      s.death.at = std::uniform_int_distribution<int>(1, 50)(random);
      s.death.after = chance(50);
    }
    s.seconds = std::uniform_int_distribution<long>(-7 * 86400, 7 * 86400)(random);
  }
  return steps;
}

TEST(KeptReleaseSequences, InvariantHoldsAfterEveryStep) {
  const unsigned long seed = from_env("PELLARK_KEPT_SEED", 28);
  const unsigned long count = from_env("PELLARK_KEPT_SEQUENCES", 2000);
  testing::TempDir temp = in_memory_if_possible("pellark-sequences");
  unsigned long steps = 0;
  for (unsigned long i = 0; i < count; ++i) {
    std::mt19937_64 random(seed * 1000003 + i);
    const std::vector<Step> sequence = generate(random);
    steps += sequence.size();
    const std::string broken = run_sequence(temp.path() + "/w", sequence);
    ASSERT_EQ(broken, "") << "seed " << seed << ", sequence " << i;
  }
  std::printf("%lu sequences, %lu steps, seed %lu\n", count, steps, seed);
}

}  // namespace
}  // namespace pellark
