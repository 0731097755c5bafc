// pellark-release-check: would this release package install over that release? Exit status 0
// (it would), 1 (it would not) or 2 (usage error).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "appimage_file.h"
#include "checks.h"
#include "delta_check.h"
#include "framework/paths.h"
#include "framework/version.h"
#include "signature_check.h"
#include "src/json_text.h"

namespace {

using pellark::release_check::Request;

constexpr const char kUsage[] =
    "usage: pellark-release-check --installed INSTALLED --descriptor JSON [--package PACKAGE]\n"
    "       pellark-release-check --installed INSTALLED --package PACKAGE --display-version V\n"
    "                             [--sha256 HEX --length N] [--signature FILE]\n"
    "       pellark-release-check --delta DELTA --base BASE --package PACKAGE\n"
    "       pellark-release-check --image-offset APPIMAGE | --elf-end FILE | --semver TEXT\n"
    "                             | --keys-file FILE\n"
    "\n"
    "INSTALLED is an installed AppImage (read, not run) or its manifest file (sq.version).\n"
    "JSON is a release descriptor file as pack-release prints it: the package is its \"path\"\n"
    "(unless --package is given), and its displayVersion, byteLength, sha256 and signature\n"
    "stand for --display-version, --length, --sha256 and --signature.\n"
    "FILE is the package's minisign signature (the descriptor's release.artifact.signature);\n"
    "it is checked against the installation's release keys (usr/bin/release-keys.pub).\n"
    "Prints one line per check, \"ok <check>\" or \"FAIL <check>: <reason>\", then \"ok: N "
    "checks\"\n"
    "or \"FAIL: F of N checks\", and exits 0 when the package would install over INSTALLED,\n"
    "1 when it would not, 2 on a usage error.\n"
    "With --delta: whether the updater rebuilds PACKAGE from DELTA and the AppImage BASE.\n"
    "\n"
    "The release tools ask these of the updater's own rules; each prints the answer, or the\n"
    "reason there is none, as one line and exits 0 or 1:\n"
    "  --image-offset APPIMAGE  where the squashfs image of a type-2 AppImage starts\n"
    "  --elf-end FILE           where an ELF file ends as its header says (e_shoff + e_shnum *\n"
    "                           e_shentsize)\n"
    "  --semver TEXT            TEXT as the updater's version reader reads a manifest's version\n"
    "  --keys-file FILE         the ids of the release keys in FILE, as the updater reads them\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "pellark-release-check: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// The work directory's path, for the stop handler, which may use nothing but this buffer and
// async-signal-safe calls.
char g_work_dir[4096];

// SIGINT, SIGTERM, SIGHUP: remove the work directory, then die of the signal as if unhandled, so
// the caller sees the usual status. The main code is suspended meanwhile (one thread).
// Async-signal-safe, for the handler and the normal end alike.
void remove_work_dir() {
  int dir = ::open(g_work_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    (void)::unlinkat(dir, pellark::release_check::kPayloadCopy, 0);
    (void)::close(dir);
  }
  (void)::rmdir(g_work_dir);
}

extern "C" void on_stop(int sig) {
  remove_work_dir();
  (void)::signal(sig, SIG_DFL);
  (void)::raise(sig);  // delivered when the handler returns
}

void catch_stop_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // An ignored signal (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigfillset(&action.sa_mask);
    (void)::sigaction(sig, &action, nullptr);
  }
}

// A private directory for what the check extracts, removed with everything in it.
class WorkDir {
 public:
  WorkDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/pellark-release-check-XXXXXX";
    if (pattern.size() >= sizeof g_work_dir || ::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    std::memcpy(g_work_dir, path_.c_str(), path_.size() + 1);
    catch_stop_signals();
  }
  ~WorkDir() {
    if (!path_.empty()) remove_work_dir();
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

template <class Check>
int run(Check&& check) {
  WorkDir work;
  if (work.path().empty()) {
    std::fprintf(stderr, "pellark-release-check: cannot create a temporary directory: %s\n",
                 std::strerror(errno));
    return 1;
  }
  pellark::release_check::Report report(stdout);
  check(work.path(), report);
  report.summary();
  return report.failed() ? 1 : 0;
}

// A member's text as the flag would carry it: a string as it is, anything else as JSON, so that
// the updater's own rules refuse it as they would refuse it in a request.
std::string as_flag(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Fills the request from a release descriptor file; a usage error's message otherwise.
std::optional<std::string> read_descriptor(const std::string& file, Request& request,
                                           std::optional<std::string>& package,
                                           std::optional<std::string>& display_version) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read --descriptor " + file + ": " + std::strerror(errno);
  nlohmann::json descriptor = nlohmann::json::parse(in, nullptr, false);
  if (descriptor.is_discarded() || !descriptor.is_object())
    return "--descriptor " + file + " is not a JSON object";
  using pellark::json_at;
  if (!json_at(descriptor, "/release/artifact"_json_pointer).is_object())
    return "--descriptor " + file + " has no release.artifact object";
  for (const char* name : {"byteLength", "sha256"})
    if (!descriptor.contains(nlohmann::json::json_pointer("/release/artifact") / name))
      return "--descriptor " + file + " has no release.artifact." + name;
  if (!descriptor.contains("/release/displayVersion"_json_pointer))
    return "--descriptor " + file + " has no release.displayVersion";
  // --length is read as JSON, so the number stays a number and a string stays a string.
  request.length = json_at(descriptor, "/release/artifact/byteLength"_json_pointer).dump();
  request.from_descriptor = true;
  request.sha256 = as_flag(json_at(descriptor, "/release/artifact/sha256"_json_pointer));
  display_version = as_flag(json_at(descriptor, "/release/displayVersion"_json_pointer));
  if (descriptor.contains("/release/artifact/signature"_json_pointer))
    request.signature_text =
        as_flag(json_at(descriptor, "/release/artifact/signature"_json_pointer));
  if (!package) {
    const nlohmann::json& path = json_at(descriptor, "/path"_json_pointer);
    if (!path.is_string()) return "--descriptor " + file + " has no \"path\"; give --package";
    package = path.get<std::string>();
  }
  return std::nullopt;
}

// A question the release tools ask: the answer on standard output and status 0, or the reason
// there is none and status 1.
int answer(const pellark::release_check::Checked<std::string>& found) {
  std::printf("%s\n", found ? found->c_str() : found.error().c_str());
  std::fflush(stdout);
  return found ? 0 : 1;
}

template <class T>
pellark::release_check::Checked<std::string> as_text(
    const pellark::release_check::Checked<T>& found) {
  if (!found) return std::unexpected(found.error());
  return std::to_string(*found);
}

// The version as the manifest reader takes it, or why it does not.
pellark::release_check::Checked<std::string> semver(std::string_view text) {
  auto version = pellark::parse_version(text);
  if (!version) {
    // Never a version; said apart since the reason for the number or identifier it spoils would
    // not show it.
    constexpr std::string_view kXmlSpace = " \t\r\n";
    if (!text.empty() && (kXmlSpace.find(text.front()) != std::string_view::npos ||
                          kXmlSpace.find(text.back()) != std::string_view::npos))
      return std::unexpected("it has whitespace around it (the updater does not trim)");
    return std::unexpected(version.error().reason);
  }
  if (version->is_zero()) return std::unexpected("0.0.0 reads as a missing version");
  return pellark::version_text(*version);
}

// The questions, by option; nullopt for an option that is none of them.
std::optional<int> ask(std::string_view option, const std::string& value) {
  namespace rc = pellark::release_check;
  if (option == "--image-offset") return answer(as_text(rc::type2_image_offset(value)));
  if (option == "--elf-end") return answer(as_text(rc::elf_end(value)));
  if (option == "--semver") return answer(semver(value));
  if (option == "--keys-file") return answer(rc::release_key_ids(value));
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL would otherwise open its configuration file, without close-on-exec, on first use.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  if (argc == 3)
    if (std::optional<int> status = ask(argv[1], argv[2])) return *status;

  Request request;
  std::optional<std::string> installed, package, display_version, descriptor, delta, base;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::optional<std::string> value;
    std::string_view name = arg;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    std::optional<std::string>* slot = name == "--installed"         ? &installed
                                       : name == "--package"         ? &package
                                       : name == "--display-version" ? &display_version
                                       : name == "--sha256"          ? &request.sha256
                                       : name == "--length"          ? &request.length
                                       : name == "--signature"       ? &request.signature
                                       : name == "--descriptor"      ? &descriptor
                                       : name == "--delta"           ? &delta
                                       : name == "--base"            ? &base
                                                                     : nullptr;
    if (slot == nullptr) return usage_error("unknown argument " + std::string(arg));
    if (*slot) return usage_error(std::string(name) + " given twice");
    if (!value) {
      if (i + 1 >= argc) return usage_error(std::string(name) + " needs a value");
      value = argv[++i];
    }
    *slot = std::move(value);
  }
  if (delta || base) {
    if (!delta || !base || !package || installed || display_version || descriptor ||
        request.sha256 || request.length || request.signature)
      return usage_error("--delta takes --base and --package, and nothing else");
    pellark::release_check::DeltaRequest check{*delta, *base, *package};
    int status = run([&](const std::string& work, pellark::release_check::Report& report) {
      pellark::release_check::run_delta_check(check, work, report);
    });
    std::fflush(stdout);
    return status;
  }
  if (descriptor) {
    if (display_version || request.sha256 || request.length || request.signature)
      return usage_error(
          "--descriptor gives the display version, length, sha256 and signature; give none of "
          "--display-version, --length, --sha256 and --signature with it");
    if (auto error = read_descriptor(*descriptor, request, package, display_version))
      return usage_error(*error);
  }
  if (!installed || !package || !display_version)
    return usage_error("--installed, --package and --display-version are required");
  if (request.sha256.has_value() != request.length.has_value())
    return usage_error("--sha256 and --length go together");
  request.installed = *installed;
  request.package = *package;
  request.display_version = *display_version;

  int status = run([&](const std::string& work, pellark::release_check::Report& report) {
    pellark::release_check::run_release_check(request, work, report);
  });
  std::fflush(stdout);
  return status;
}
