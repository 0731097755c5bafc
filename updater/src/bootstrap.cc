// The start-up entry: builds the configuration, checks the always-empty packages directory and
// hands the process arguments to the framework's start-up run.
#include "bootstrap.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "framework/directory.h"
#include "framework/paths.h"
#include "framework/startup.h"
#include "framework/unique_fd.h"
#include "framework/utf8.h"
#include "private_dir.h"

namespace pellark {
namespace {

// Set once by the load-time initialiser, before any other code of the library runs.
int g_argc = 0;
char** g_argv = nullptr;

// True only for a directory that can be listed and holds nothing but "." and "..": anything
// placed there switches the framework's start-up run off.
bool is_empty_directory(const std::string& path) {
  DirectoryListing listing = list_directory(UniqueFd(
      keep_above_stdio(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))));
  return listing.complete && listing.names.empty();
}

// argv[1..] as UTF-8. Every element, the program name included, must be valid: the UI code
// receives the same vector, and a start-up run on a different view of it would be wrong.
std::vector<std::string> collect_arguments() {
  std::vector<std::string> arguments;
  if (g_argv == nullptr) return arguments;
  for (int i = 0; i < g_argc && g_argv[i] != nullptr; ++i) {
    if (!is_valid_utf8(g_argv[i])) internal_fault("process argument is not UTF-8");
    if (i > 0) arguments.emplace_back(g_argv[i]);
  }
  return arguments;
}

}  // namespace

void record_process_arguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

void run_bootstrap() {
  // Outside an installed AppImage this fails and nothing is created.
  auto config = current_installation_config();
  if (!config) return;

  // The framework gets a directory that is always empty, so its own package search and
  // cleanup never see what the request channel has downloaded or staged.
  const std::string empty_dir = join_path(config->staging_dir, "bootstrap-empty");
  if (!ensure_private_directory(empty_dir)) return;
  if (!is_empty_directory(empty_dir)) return;

  StartupConfig startup{collect_arguments(), std::move(*config)};
  startup.installation.framework_packages_dir = empty_dir;
  startup_run(startup);
}

}  // namespace pellark
