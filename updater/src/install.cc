// The back half of "install": identity rule, private work directory, extraction, hard-linked
// backup, atomic swap made durable, relaunch and rollback. Every step that changes the disk goes
// through sys_ops() so a test can make exactly that step fail, or hold the install there.
#include "install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/manifest.h"
#include "framework/paths.h"
#include "framework/reasons.h"
#include "framework/version.h"
#include "fs.h"
#include "private_dir.h"
#include "sys_ops.h"
#include "work_dirs.h"

extern char** environ;

namespace pellark {

namespace {

constexpr std::string_view kNextName = "next.AppImage";
constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// "tmp_" and 16 characters drawn uniformly from the alphabet, by a generator seeded from the
// kernel's random source, so two installs never share a work directory.
Result<std::string> work_directory_name() {
  std::array<uint32_t, 8> seed{};
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(seed.data());
  while (got < sizeof seed) {
    ssize_t n = ::getrandom(bytes + got, sizeof seed - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(errno, "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937_64 generator(seq);
  std::uniform_int_distribution<size_t> pick(0, kNameAlphabet.size() - 1);
  std::string name = kWorkDirPrefix;
  for (int i = 0; i < 16; ++i) name.push_back(kNameAlphabet[pick(generator)]);
  return name;
}

}  // namespace

bool identity_condition_holds(IdentityCondition condition, const Manifest& installed,
                              const Manifest& package, const std::string& display_version) {
  switch (condition) {
    case IdentityCondition::Id:
      return package.id == installed.id;
    case IdentityCondition::Newer:
      return package.version > installed.version;
    case IdentityCondition::DisplayVersion:
      return version_text(package.version) == display_version;
    case IdentityCondition::Os:
      return package.os == installed.os;
    case IdentityCondition::Architecture:
      return package.machine_architecture == installed.machine_architecture;
  }
  return false;
}

Status identity_rule(const Manifest& installed, const Manifest& package,
                     const std::string& display_version) {
  static constexpr const char* kReasons[] = {reason::kIdentityId, reason::kIdentityNotNewer,
                                             reason::kIdentityDisplayVersion, reason::kIdentityOs,
                                             reason::kIdentityArchitecture};
  for (IdentityCondition condition : kIdentityConditions) {
    if (!identity_condition_holds(condition, installed, package, display_version))
      return Error::refused(kReasons[static_cast<size_t>(condition)]);
  }
  return ok();
}

namespace {

Status sync(int fd, const char* why) {
  return retrying(why, [&] { return sys_ops().fsync(fd); });
}

bool is_removed_variable(const char* entry) {
  for (std::string_view name : {"APPIMAGE", "APPDIR", "ARGV0"}) {
    if (std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=')
      return true;
  }
  return false;
}

class SpawnAttributes {
 public:
  SpawnAttributes() : init_error_(::posix_spawnattr_init(&attr_)) {}
  ~SpawnAttributes() {
    if (init_error_ == 0) (void)::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // The signal state of a freshly launched program: nothing blocked, every signal that can be
  // reset at its default. Without this the child keeps the calling thread's mask (a UI thread
  // may block SIGTERM) and every ignored signal (SIGPIPE, say).
  Status reset_signals() {
    if (init_error_ != 0) return Error::io(init_error_, "spawn attributes");
    sigset_t none;
    sigset_t all;
    (void)::sigemptyset(&none);
    // Not sigfillset: it leaves out the C library's own signals (32 and 33 with glibc), which
    // posix_spawn would then hand on to the program as ignored.
    std::memset(&all, 0xff, sizeof all);
    (void)::sigdelset(&all, SIGKILL);
    (void)::sigdelset(&all, SIGSTOP);
    int rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return Error::io(rc, "spawn attributes");
    return ok();
  }

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int init_error_;
};

// Starts the program with no arguments, a fresh signal state and the current environment minus
// the AppImage runtime's variables. glibc's posix_spawn reports exec failures (ENOENT, EACCES,
// ENOEXEC) as its result, so a program that cannot run counts as a failed start.
Status start_program(const std::string& program) {
  std::vector<char*> envp;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!is_removed_variable(*entry)) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};
  SpawnAttributes attributes;
  PELLARK_TRY(attributes.reset_signals());
  pid_t pid = 0;
  int rc =
      sys_ops().posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv, envp.data());
  if (rc != 0) return Error::io(rc, "spawn");
  return ok();
}

}  // namespace

namespace {

// Opens the AppImage's directory as the path names it (a linked directory of the user's is
// fine) and checks that the entry found there is the regular file examined through the path.
// A directory the user may write and search but not read (mode 0300) is still one "identity"
// says can be replaced in: it is opened as an O_PATH handle, which the link, the swap and the
// rollback work through, and `readable` is cleared (it cannot be fsync'ed then).
Result<UniqueFd> open_appimage_dir(const std::string& dir, const std::string& name,
                                   const struct stat& examined, bool& readable) {
  UniqueFd fd = open_retrying(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  readable = static_cast<bool>(fd);
  if (!fd && errno == EACCES) fd = open_retrying(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return Error::io(errno, "open AppImage directory");
  struct stat st {};
  if (sys_ops().fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Error::io(errno, "examine AppImage");
  if (!S_ISREG(st.st_mode) || st.st_dev != examined.st_dev || st.st_ino != examined.st_ino)
    return Error::refused(reason::kNotARegularFile);
  return fd;
}

// Makes the AppImage directory's entries durable: its fsync, or, for a directory that could
// not be opened for reading, a sync of its whole file system through the work directory, which
// lies on the same one (the backup link would have failed otherwise).
Status sync_appimage_dir(const InstallPlaces& places, const char* why) {
  if (places.appimage_dir_readable) return sync(places.appimage_dir.get(), why);
  return retrying(why, [&] { return sys_ops().syncfs(places.work_dir.get()); });
}

}  // namespace

Status replace_and_relaunch(Bundle& bundle, const InstallPlaces& places,
                            const InstallationConfig& config, OpenWorkRecord& record,
                            bool& keep_work_directory) {
  {
    PELLARK_TRY_ASSIGN_WHILE(
        UniqueFd next,
        extract_entry_at(bundle, is_appimage_entry, places.work_dir.get(), std::string(kNextName),
                         sys_ops().openat, Writeback::kEarly),
        "extracting the new AppImage");
    PELLARK_TRY(retrying("chmod next", [&] { return sys_ops().fchmod(next.get(), 0755); }));
    PELLARK_TRY(sync(next.get(), "fsync next"));
  }
  if (sys_ops().linkat(places.appimage_dir.get(), places.appimage_name.c_str(),
                       places.work_dir.get(), kPreviousAppImageName, 0) != 0)
    return Error::io(errno, "link backup");
  // The record says which file the backup is; one put at the AppImage path since it was
  // examined would make the record wrong, so it is no install.
  struct stat backup {};
  if (sys_ops().fstatat(places.work_dir.get(), kPreviousAppImageName, &backup,
                        AT_SYMLINK_NOFOLLOW) != 0)
    return Error::io(errno, "examine backup");
  if (file_id(backup) != places.appimage_file) return Error::refused(reason::kAppImageReplaced);
  // The record and the backup link are entries of the work directory: on the disk before the
  // swap, or a power cut after it could leave the old release without its record or lost.
  PELLARK_TRY(sync(places.work_dir.get(), "sync work directory"));
  // The backup is on the disk: older copies it outranks are not needed any more, and gone now they
  // cannot pile up beside it if this process dies after the swap.
  reclaim_beside(places.work_root.get(), config, places.work_name, record.record);
  if (sys_ops().renameat(places.work_dir.get(), kNextName.data(), places.appimage_dir.get(),
                         places.appimage_name.c_str()) != 0)
    return Error::io(errno, "swap");

  // The swap counts only once its directory entry is on disk: until the directory is synced a
  // power cut brings the old AppImage back. A swap that cannot be made durable is undone, like
  // a start that fails, before anything runs from it.
  Status started = sync_appimage_dir(places, "sync swap");
  if (started) started = start_program(config.appimage_path);
  if (started) return ok();

  // Until the rollback lands, the work directory holds the only copy of the old AppImage.
  keep_work_directory = true;
  if (sys_ops().renameat(places.work_dir.get(), kPreviousAppImageName, places.appimage_dir.get(),
                         places.appimage_name.c_str()) != 0) {
    const int failed = errno;
    record.record.outcome = WorkOutcome::RollbackFailed;
    // Best effort: the reclaim does not depend on it; it is for whoever looks at the directory.
    (void)rewrite_work_record(record.fd.get(), record.record);
    return Error::io(failed, "rollback");
  }
  keep_work_directory = false;
  PELLARK_TRY(sync_appimage_dir(places, "sync rollback"));
  return started;
}

Status install_release(const InstallationConfig& config, UniqueFd package,
                       const std::string& display_version, std::optional<FileId> running) {
  // The bundle is opened on the descriptor that was validated, never on the path again: a file
  // swapped in at the path after validation must not be installed.
  PELLARK_TRY_ASSIGN_WHILE(Manifest installed, read_manifest_file(config.manifest_path),
                           "reading the installed manifest");
  if (!package) return Error::io(EBADF, "no validated package");
  PELLARK_TRY_ASSIGN_WHILE(Bundle bundle, open_bundle_fd(std::move(package)),
                           "opening the package");
  PELLARK_TRY_ASSIGN_WHILE(Manifest incoming, bundle_manifest(bundle),
                           "reading the package's manifest");
  PELLARK_TRY(identity_rule(installed, incoming, display_version));

  // The rule "identity" answers by: a relative path would replace a file in whatever the
  // current directory is.
  if (config.appimage_path.empty() || config.appimage_path.front() != '/')
    return Error::refused("relative AppImage path");
  if (has_nul(config.appimage_path) || has_nul(config.staging_dir))
    return Error::io(EINVAL, "NUL in path");
  struct stat st {};
  if (::lstat(config.appimage_path.c_str(), &st) != 0) return Error::io(errno, "lstat appimage");
  if (!S_ISREG(st.st_mode)) return Error::refused(reason::kNotARegularFile);

  InstallPlaces places;
  // Absolute and naming a regular file, so the path ends in a name and has a parent.
  places.appimage_name = config.appimage_path.substr(config.appimage_path.rfind('/') + 1);
  PELLARK_TRY_ASSIGN(std::string appimage_dir, directory_of(config.appimage_path));
  PELLARK_TRY_ASSIGN(places.appimage_dir, open_appimage_dir(appimage_dir, places.appimage_name, st,
                                                            places.appimage_dir_readable));
  // Normally there already (every request prepares it); made as the request would otherwise.
  PELLARK_TRY_WHILE(ensure_private_directory(config.staging_dir),
                    "preparing the packages directory");
  PELLARK_TRY_ASSIGN(UniqueFd staging, open_directory(config.staging_dir));
  PELLARK_TRY_ASSIGN(places.work_root, ensure_private_directory_at(staging.get(), kWorkRootName));
  places.appimage_file = file_id(st);

  // What this install knows, written down before anything is extracted, linked or swapped: the
  // reclaim decides from it alone.
  OpenWorkRecord record;
  record.record.appimage_name = places.appimage_name;
  record.record.sequence = next_work_sequence(places.work_root.get());
  record.record.previous_ran = running && *running == places.appimage_file;
  if (record.record.previous_ran) record.record.previous_version = version_text(installed.version);
  record.record.next_version = version_text(incoming.version);

  PELLARK_TRY_ASSIGN(places.work_name, work_directory_name());
  PELLARK_TRY_ASSIGN_WHILE(places.work_dir,
                           ensure_private_directory_at(places.work_root.get(), places.work_name),
                           "making the work directory");

  bool keep_work_directory = false;
  Status result = ok();
  if (auto written = write_work_record(places.work_dir.get(), record.record)) {
    record.fd = std::move(*written);
    result = replace_and_relaunch(bundle, places, config, record, keep_work_directory);
  } else {
    result = Error(written.error()).while_doing("writing the work record");
  }
  record.fd.reset();
  if (!keep_work_directory) {
    places.work_dir.reset();
    remove_directory_at(places.work_root.get(), places.work_name);
  }
  return result;
}

}  // namespace pellark
