// Each check asks the updater's own code for the verdict and adds the values that explain it.
#include "checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "appimage_file.h"
#include "checked.h"
#include "framework/bundle.h"
#include "framework/paths.h"
#include "framework/unique_fd.h"
#include "framework/utf8.h"
#include "framework/version.h"
#include "signature_check.h"
#include "src/install.h"
#include "src/package.h"
#include "src/sha256.h"

namespace pellark::release_check {

namespace {

// The same member is read from the installed AppImage and from the packaged one, so the two
// manifests go through one reader.
constexpr const char* kManifestMember = "usr/bin/sq.version";

std::string manifest_summary(const Manifest& m) {
  return "id " + in_quotes(m.id) + ", version " + version_text(m.version);
}

// An image's sq.version, with the verdict the library's manifest file reader gives the same bytes.
Result<Manifest> manifest_from_text(const std::string& text) {
  // Bytes that are not valid UTF-8 never reach parse_manifest.
  if (!is_valid_utf8(text)) return Error::not_installed("manifest unreadable");
  return parse_manifest(text);
}

// The first four bytes decide the path: ELF magic means a type-2 AppImage whose manifest is read
// through unsquashfs, and anything else goes to read_manifest_file. Every nullopt return comes
// after exactly one fail line, and a manifest comes back with one pass line.
std::optional<Manifest> check_installed(const std::string& installed, Report& report) {
  char head[4] = {};
  ssize_t got = -1;
  {
    // A path that cannot be opened is left to the manifest reader, which says why.
    auto opened = open_regular_file(AT_FDCWD, installed);
    // An Io failure falls through with got still -1, so read_manifest_file reports the path. Any
    // other kind stops here. The inner scope closes the descriptor before unsquashfs opens the
    // file.
    if (!opened && opened.error().kind != ErrorKind::Io) {
      report.fail("installed manifest", path_text(installed) + " is not a regular file");
      return std::nullopt;
    }
    if (opened) got = ::read(opened->fd.get(), head, sizeof head);
  }
  // starts_with needs all four magic bytes, so a file shorter than four bytes goes to the manifest
  // reader.
  if (got > 0 && starts_like_elf(std::string_view(head, static_cast<size_t>(got)))) {
    auto offset = type2_image_offset(installed);
    if (!offset) {
      report.fail("installed AppImage", path_text(installed) + ": " + offset.error());
      return std::nullopt;
    }
    report.pass("installed AppImage",
                "type 2, squashfs image at offset " + std::to_string(*offset));
    auto text = read_image_file(installed, *offset, kManifestMember);
    if (!text) {
      report.fail("installed manifest",
                  std::string(kManifestMember) + " in the image: " + text.error());
      return std::nullopt;
    }
    auto manifest = manifest_from_text(*text);
    if (!manifest) {
      report.fail("installed manifest",
                  std::string(kManifestMember) + " in the image: " + describe(manifest.error()));
      return std::nullopt;
    }
    report.pass("installed manifest", manifest_summary(*manifest));
    return *manifest;
  }
  auto manifest = read_manifest_file(installed);
  if (!manifest) {
    report.fail("installed manifest", path_text(installed) + ": " + describe(manifest.error()));
    return std::nullopt;
  }
  report.pass("installed manifest", manifest_summary(*manifest));
  return *manifest;
}

// The file's digest for the message only; the verdict is validate_package's.
std::string file_sha256(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail to open and give "unknown", not the digest of its
  // target.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return "unknown";
  auto digest = sha256_of(fd.get());
  return digest ? digest_hex(*digest) : "unknown";
}

// The descriptor "prepare" would send, checked and then validated by the library. Returns the
// validated descriptor on success, for the archive to be read through it as an install does.
UniqueFd check_announced(const Request& request, uint64_t actual_size, Report& report) {
  // Both request.length and request.sha256 are dereferenced, so the caller passes a request
  // holding both. Parsing without exceptions turns text that is not JSON into a discarded value,
  // and check_package_descriptor decides what to make of it.
  nlohmann::json length = nlohmann::json::parse(*request.length, nullptr, false);
  nlohmann::json descriptor = {
      {"path", request.package},
      {"release", {{"artifact", {{"byteLength", length}, {"sha256", *request.sha256}}}}}};
  auto checked = check_package_descriptor(descriptor);
  if (!checked) {
    // The descriptor's length is JSON text already; a flag's is quoted as typed.
    const std::string values =
        request.from_descriptor
            ? "byteLength " + *request.length + ", sha256 " + in_quotes(*request.sha256)
            : "--length " + in_quotes(*request.length) + ", --sha256 " + in_quotes(*request.sha256);
    report.fail("descriptor", std::string(checked.error().reason) + " (" + values + ")");
    return {};
  }
  // On success the descriptor validate_package opened is handed back, so the bundle is read
  // through the same descriptor an install would use.
  auto validated = validate_package(checked->path, checked->byte_length, checked->sha256);
  if (validated) {
    report.pass("length", std::to_string(checked->byte_length) + " bytes");
    report.pass("sha256", checked->sha256);
    return std::move(*validated);
  }
  const Error& error = validated.error();
  // An Io failure means the file could not be read, so the length and digest comparisons below
  // would say nothing.
  if (error.kind == ErrorKind::Io) {
    report.fail("package file", path_text(request.package) + ": " + describe(error));
    return {};
  }
  // actual_size is the st_size from run_release_check's lstat.
  bool length_wrong = actual_size != checked->byte_length;
  if (length_wrong) {
    report.fail("length", "the file has " + std::to_string(actual_size) + " bytes, not " +
                              std::to_string(checked->byte_length));
    // The updater stops at the length; asking it again with the true length shows whether
    // the digest would pass too.
    validated = validate_package(checked->path, actual_size, checked->sha256);
    // The digest passes at the true length, so only the length is wrong. The empty descriptor
    // returned makes the caller open the bundle by path.
    if (validated) {
      report.pass("sha256", checked->sha256);
      return {};
    }
  } else {
    report.pass("length", std::to_string(checked->byte_length) + " bytes");
  }
  // The file's own digest sorts the refusal: it matches (so the updater refused for another
  // reason), it matches only when the announced one is lower-cased, or it differs.
  std::string actual = file_sha256(request.package);
  if (actual == checked->sha256) {
    report.fail(length_wrong ? "sha256" : "package file",
                "the updater refused the file: " + describe(validated.error()));
  } else if (ascii_lower(checked->sha256) == actual) {
    report.fail("sha256", in_quotes(checked->sha256) +
                              " is the file's digest in upper case; digests are compared in "
                              "lower case");
  } else {
    report.fail("sha256", "the file's digest is " + actual + ", not " + checked->sha256);
  }
  return {};
}

// Only the libzip methods named here get words; any other number is shown as "method N".
std::string method_name(int32_t method) {
  switch (method) {
    case ZIP_CM_STORE:
      return "stored";
    case ZIP_CM_DEFLATE:
      return "DEFLATE";
    case ZIP_CM_BZIP2:
      return "bzip2";
    case ZIP_CM_LZMA:
      return "LZMA";
    case ZIP_CM_XZ:
      return "xz";
    default:
      return "method " + std::to_string(method);
  }
}

// Eight lower-case hex digits, zero-padded; e.g. 0x1234 gives "00001234". buf holds the NUL as
// well.
std::string crc_text(uint32_t crc) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", crc);
  return buf;
}

// An empty string when libzip has no name for the index, so messages still print.
std::string entry_name(Bundle& bundle, uint64_t index) {
  const char* name = zip_get_name(bundle.archive(), index, 0);
  return name ? std::string(name) : std::string();
}

// Names that would have matched but for their letter case: the usual reason none matched.
std::string near_misses(Bundle& bundle) {
  std::string found;
  zip_int64_t count = zip_get_num_entries(bundle.archive(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string name = entry_name(bundle, static_cast<uint64_t>(i));
    // ".appimage" is nine characters; any name ending in it in any letter case is listed, e.g.
    // "Tool.APPIMAGE". This runs only after find_entry found no match.
    if (name.size() >= 9 && ascii_lower(name.substr(name.size() - 9)) == ".appimage")
      found += (found.empty() ? "" : ", ") + in_quotes(name);
  }
  return found.empty() ? "" : " (names are compared case-sensitively: found " + found + ")";
}

// The AppImage starts only on the machine its runtime is built for: an arm64 package around an
// x86-64 AppImage would install on arm64 and never start there.
void check_machine(const std::string& appimage, const Manifest* package, Report& report) {
  // Without a package manifest there is no architecture to compare, and no line is written.
  if (!package) return;
  const std::string& architecture = package->machine_architecture;
  // A manifest without the value makes no claim to check.
  if (architecture.empty()) return;
  auto wanted = machine_of_architecture(architecture);
  // A value outside kMachines is a failure, not a skip, since the package would then claim a
  // machine no runtime is built for.
  if (!wanted) {
    report.fail("AppImage machine", "the manifest's machineArchitecture " +
                                        in_quotes(architecture) + " names no known ELF machine");
    return;
  }
  UniqueFd fd(::open(appimage.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  char head[64];
  // Open or read failure, or an empty file, leaves got at or below zero and gives the "unreadable"
  // line.
  ssize_t got = fd ? ::pread(fd.get(), head, sizeof head, 0) : -1;
  auto machine =
      got > 0 ? elf_machine(std::string_view(head, static_cast<size_t>(got))) : std::nullopt;
  if (!machine) {
    report.fail("AppImage machine", "the runtime's ELF header is unreadable");
  } else if (*machine != *wanted) {
    report.fail("AppImage machine", "the runtime is built for " + machine_name(*machine) +
                                        ", the manifest says " + in_quotes(architecture) + " (" +
                                        machine_name(*wanted) + ")");
  } else {
    report.pass("AppImage machine",
                machine_name(*machine) + ", as the manifest's " + in_quotes(architecture));
  }
}

// Each step after the type check needs the offset, so a refused type stops here; the machine,
// contents and manifest checks follow in that order.
void check_image(const std::string& appimage, const Manifest* package, Report& report) {
  auto offset = type2_image_offset(appimage);
  if (!offset) {
    report.fail("AppImage type", offset.error());
    return;
  }
  report.pass("AppImage type", "type 2, squashfs image at offset " + std::to_string(*offset));
  check_machine(appimage, package, report);

  auto entries = list_image_top(appimage, *offset);
  if (!entries) {
    report.fail("AppImage contents", entries.error());
    return;
  }
  std::vector<std::string> missing;
  auto find = [&](const std::string& name) -> const ImageEntry* {
    auto it = entries->find(name);
    return it == entries->end() ? nullptr : &it->second;
  };
  const ImageEntry* apprun = find("AppRun");
  if (!apprun) {
    missing.push_back("no AppRun");
  } else if (apprun->type != 'l' && !(apprun->type == '-' && apprun->executable())) {
    missing.push_back("AppRun is not an executable file (" + apprun->mode + ")");
  }
  if (!find("usr/bin/UpdateNix")) missing.push_back("no usr/bin/UpdateNix");
  if (!find(kManifestMember)) missing.push_back(std::string("no ") + kManifestMember);
  std::string programs;
  // With mainExe set, only usr/bin/<mainExe> counts as the program; otherwise any executable
  // regular file under usr/bin other than UpdateNix does.
  const bool named = package && !package->main_exe.empty();
  for (const auto& [name, entry] : *entries) {
    if (!name.starts_with("usr/bin/") || name == "usr/bin/UpdateNix") continue;
    if (named && name != "usr/bin/" + package->main_exe) continue;
    if (entry.type == '-' && entry.executable()) programs += (programs.empty() ? "" : ", ") + name;
  }
  if (programs.empty()) {
    missing.push_back(named ? "no executable usr/bin/" + package->main_exe + " (mainExe)"
                            : "no executable program in usr/bin");
  }
  // Every problem found is joined with "; " into one fail line, so one run shows them all.
  if (!missing.empty()) {
    std::string reason;
    for (const std::string& item : missing) reason += (reason.empty() ? "" : "; ") + item;
    report.fail("AppImage contents", reason);
  } else {
    report.pass("AppImage contents",
                "AppRun, usr/bin/UpdateNix, usr/bin/sq.version, program " + programs);
  }
  // A missing manifest member is already in the contents failure above.
  if (!find(kManifestMember)) return;

  auto text = read_image_file(appimage, *offset, kManifestMember);
  if (!text) {
    report.fail("AppImage manifest", std::string(kManifestMember) + ": " + text.error());
    return;
  }
  auto inner = manifest_from_text(*text);
  if (!inner) {
    report.fail("AppImage manifest", std::string(kManifestMember) + ": " + describe(inner.error()));
    return;
  }
  if (!package) {
    report.pass("AppImage manifest", manifest_summary(*inner));
    return;
  }
  std::string reason;
  // The reason holds the id mismatch, the version mismatch, or both, joined by "; version "; e.g.
  // only versions 1.2.0 and 1.3.0 give "its sq.version says 1.2.0, the package 1.3.0 ...".
  if (inner->id != package->id)
    reason = "its sq.version says id " + in_quotes(inner->id) + ", the package " +
             in_quotes(package->id);
  if (inner->version != package->version) {
    reason += reason.empty() ? "its sq.version says " : "; version ";
    reason += version_text(inner->version) + ", the package " + version_text(package->version) +
              " (installed, it would offer the same update again)";
  }
  if (reason.empty()) {
    report.pass("AppImage manifest", manifest_summary(*inner) + ", as in the package");
  } else {
    report.fail("AppImage manifest", reason);
  }
}

// The entry is found, described, extracted to work_dir/kPayloadCopy, and then checked as an image
// from that copy. Each failure before the image checks ends the function.
void check_payload(Bundle& bundle, const Manifest* package,
                   const std::optional<ReleaseKeysClaim>& claim, const std::string& work_dir,
                   Report& report) {
  auto index = find_entry(bundle, is_appimage_entry);
  if (!index) {
    report.fail("AppImage entry", "no entry name ends with \".AppImage\"" + near_misses(bundle));
    return;
  }
  const std::string name = entry_name(bundle, *index);
  zip_stat_t st;
  zip_stat_init(&st);
  const bool stat_ok = zip_stat_index(bundle.archive(), *index, 0, &st) == 0;
  // "?" when libzip gives no size for the entry.
  std::string size = stat_ok && (st.valid & ZIP_STAT_SIZE) ? std::to_string(st.size) : "?";
  report.pass("AppImage entry", in_quotes(name) + ", " + size + " bytes");

  const std::string target = join_path(work_dir, kPayloadCopy);
  Status extracted = extract_entry(bundle, is_appimage_entry, target);
  const std::string method =
      stat_ok && (st.valid & ZIP_STAT_COMP_METHOD) ? method_name(st.comp_method) : "unknown";
  const std::string crc = stat_ok && (st.valid & ZIP_STAT_CRC) ? crc_text(st.crc) : "unknown";
  // A Zip-kind failure is put down to the method or encryption. Any other failure lets the method
  // pass and is reported under CRC.
  if (!extracted && extracted.error().kind == ErrorKind::Zip) {
    std::string reason = in_quotes(name) + " is " + method;
    if (stat_ok && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      reason += " and encrypted";
    report.fail("AppImage method", reason +
                                       "; the updater opens only unencrypted stored and "
                                       "DEFLATE entries (" +
                                       describe(extracted.error()) + ")");
    return;
  }
  report.pass("AppImage method", method);
  if (!extracted) {
    // EBADMSG from extract_entry is reported as a CRC mismatch, and any other failure is described
    // as it is.
    if (extracted.error().kind == ErrorKind::Io && extracted.error().code == EBADMSG) {
      report.fail("AppImage CRC", "the data does not match the stored CRC-32 " + crc);
    } else {
      report.fail("AppImage CRC", "extracting it failed: " + describe(extracted.error()));
    }
    return;
  }
  report.pass("AppImage CRC", crc);
  check_image(target, package, report);
  // Last: the keys the new release will carry once installed.
  if (type2_image_offset(target)) check_image_keys(target, claim, report);
}

}  // namespace

// The detail follows a colon only when non-empty. Each line is flushed at once, so it is out
// before the next step runs.
void Report::pass(std::string_view check, std::string_view detail) {
  ++passed_;
  std::fprintf(out_, "ok %.*s%s%.*s\n", static_cast<int>(check.size()), check.data(),
               detail.empty() ? "" : ": ", static_cast<int>(detail.size()), detail.data());
  std::fflush(out_);
}

void Report::fail(std::string_view check, std::string_view reason) {
  ++failed_;
  std::fprintf(out_, "FAIL %.*s: %.*s\n", static_cast<int>(check.size()), check.data(),
               static_cast<int>(reason.size()), reason.data());
  std::fflush(out_);
}

// The total counts every pass and fail call; e.g. 12 passes and 2 failures give "FAIL: 2 of 14
// checks".
void Report::summary() {
  const int total = passed_ + failed_;
  const char* noun = total == 1 ? "check" : "checks";
  if (failed_ == 0) {
    std::fprintf(out_, "ok: %d %s\n", total, noun);
  } else {
    std::fprintf(out_, "FAIL: %d of %d %s\n", failed_, total, noun);
  }
  std::fflush(out_);
}

// One line per condition, in the order of kIdentityConditions. The result is true only when every
// condition holds, and a failed condition does not stop the later ones.
bool check_identity(const Manifest& installed, const Manifest& package,
                    const std::string& display_version, Report& report) {
  const std::string incoming = version_text(package.version);
  const std::string current = version_text(installed.version);
  bool all = true;
  // The install's own conditions decide each line; the line only shows the two values.
  for (IdentityCondition condition : kIdentityConditions) {
    const bool holds = identity_condition_holds(condition, installed, package, display_version);
    all = all && holds;
    auto line = [&](const char* check, const std::string& got, const std::string& want) {
      if (holds) {
        report.pass(check, in_quotes(got));
      } else {
        report.fail(check, in_quotes(got) + " is not " + in_quotes(want));
      }
    };
    switch (condition) {
      case IdentityCondition::Id:
        line("id", package.id, installed.id);
        break;
      case IdentityCondition::Newer:
        if (holds) {
          report.pass("newer", incoming + " is greater than " + current);
        } else {
          report.fail("newer", incoming + " is not greater than " + current);
        }
        break;
      case IdentityCondition::DisplayVersion:
        line("display version", display_version, incoming);
        break;
      case IdentityCondition::Os:
        line("os", package.os, installed.os);
        break;
      case IdentityCondition::Architecture:
        line("architecture", package.machine_architecture, installed.machine_architecture);
        break;
    }
  }
  return all;
}

// Steps follow an install's order: the installed manifest and keys, the package file's type, the
// signature's shape, the announced descriptor, the signature's verification, the ZIP archive, its
// manifest, identity, then the payload. Only an unusable package file or archive ends the run
// early.
void run_release_check(const Request& request, const std::string& work_dir, Report& report) {
  std::optional<Manifest> installed = check_installed(request.installed, report);
  std::optional<InstalledKeys> keys =
      check_release_keys(request.installed, request.signature.has_value(), report);

  // An install refuses anything but a regular file, before it reads a byte.
  struct stat st {};
  // has_nul is tested first: c_str() would end the path at the NUL, and lstat would look at a
  // different file.
  if (has_nul(request.package) || ::lstat(request.package.c_str(), &st) != 0) {
    report.fail("package file", path_text(request.package) + ": " +
                                    (has_nul(request.package) ? "NUL in path" : strerror(errno)));
    return;
  }
  // lstat does not follow links, so a symbolic link is reported as one, not as its target.
  if (!S_ISREG(st.st_mode)) {
    report.fail("package file", path_text(request.package) + " is " +
                                    (S_ISLNK(st.st_mode)   ? "a symbolic link"
                                     : S_ISDIR(st.st_mode) ? "a directory"
                                                           : "not a regular file"));
    return;
  }
  report.pass("package file", "regular file, " + std::to_string(st.st_size) + " bytes");

  // A keyed installation looks at the signature before it opens the package, and verifies it
  // once the package is read.
  auto signature = keys ? check_signature_shape(*keys, request, report) : std::nullopt;
  UniqueFd validated;
  // The descriptor is checked only when a length was given. Otherwise validated stays empty and
  // the bundle is opened by path.
  if (request.length) {
    validated = check_announced(request, static_cast<uint64_t>(st.st_size), report);
  }
  if (signature) {
    // Verification runs on the package path whatever the descriptor check found.
    check_signature_verifies(signature->first, signature->second, request.package, report);
    check_signed_keys(*keys, signature->second, report);
  }

  // As an install does: through the validated descriptor when there is one.
  Result<Bundle> bundle =
      validated ? open_bundle_fd(std::move(validated)) : open_bundle(request.package);
  if (!bundle) {
    report.fail("ZIP archive", describe(bundle.error()));
    return;
  }
  report.pass("ZIP archive",
              std::to_string(zip_get_num_entries(bundle->archive(), 0)) + " entries");

  std::optional<Manifest> package;
  // The index serves only to name the entry in messages; bundle_manifest gives the verdict.
  auto manifest_index = find_entry(*bundle, is_manifest_entry);
  auto manifest = bundle_manifest(*bundle);
  if (!manifest_index) {
    report.fail("package manifest", "no entry name ends with \".nuspec\"");
  } else if (!manifest) {
    report.fail("package manifest", in_quotes(entry_name(*bundle, *manifest_index)) + ": " +
                                        describe(manifest.error()));
  } else {
    package = *manifest;
    report.pass("package manifest", in_quotes(entry_name(*bundle, *manifest_index)) + ": " +
                                        manifest_summary(*package));
  }

  // Identity is checked only when both manifests were read.
  if (installed && package)
    (void)check_identity(*installed, *package, request.display_version, report);
  // The payload is checked even without a package manifest; the null pointer then skips the
  // machine check, the mainExe rule and the manifest comparison.
  check_payload(*bundle, package ? &*package : nullptr, signed_claim(request), work_dir, report);
}

}  // namespace pellark::release_check
