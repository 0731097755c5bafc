// The bundle reader over arbitrary archive bytes: open (by path and over a descriptor), read the
// manifest twice, extract the payload and the manifest entry to a temporary file. Nothing may
// fault, leak a descriptor, answer differently for the two ways of opening the same file, or
// write more bytes than the entry declares (exactly that many when the extraction succeeds).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/bundle.h"
#include "fuzz_support.h"

using pellark::ErrorKind;
using pellark::fuzz::require;

namespace {

// Where each input is written as the package, and where entries are extracted, inside a work/
// subdirectory of the run's one temporary directory.
struct Paths {
  std::string dir;
  std::string package;
  std::string target;
};

// Built on the first call only; every later input reuses the same directory, which is removed when
// the process exits.
const Paths& paths() {
  static const Paths p = [] {
    // Prefer memory-backed storage: every run writes the package and may extract megabytes.
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 0);
    // make_temp_dir reads TMPDIR, so this must follow the setenv above; its overwrite flag of 0
    // keeps a TMPDIR the user already set.
    std::string dir = pellark::fuzz::make_temp_dir_removed_at_exit("pellark-fuzz-bundle");
    return Paths{dir, dir + "/package-full.nupkg", dir + "/work/next.AppImage"};
  }();
  return p;
}

bool is_kind(const pellark::Error& e, std::initializer_list<ErrorKind> kinds) {
  for (ErrorKind k : kinds)
    if (e.kind == k) return true;
  return false;
}

// opened and ok are kept apart so the two ways of opening can be compared on both steps: whether
// the archive opened and whether its manifest parsed.
struct ManifestOutcome {
  bool opened = false;
  bool ok = false;
  pellark::Manifest manifest;
};

// Checks the failure kind at whichever step fails; on success reads the manifest a second time and
// requires an equal answer from the cache.
ManifestOutcome read_manifest(pellark::Result<pellark::Bundle> opened) {
  ManifestOutcome out;
  if (!opened) {
    require(is_kind(opened.error(), {ErrorKind::Io, ErrorKind::Zip}), "open failure kind");
    return out;
  }
  out.opened = true;
  auto manifest = pellark::bundle_manifest(*opened);
  if (!manifest) {
    require(is_kind(manifest.error(),
                    {ErrorKind::InvalidPackage, ErrorKind::Zip, ErrorKind::Io, ErrorKind::Semver}),
            "manifest failure kind");
    // A failed read must leave the cache empty, so a failure is never returned later as a
    // manifest.
    require(!opened->cached_manifest().has_value(), "failures are not cached");
    return out;
  }
  auto again = pellark::bundle_manifest(*opened);
  require(again && *again == *manifest, "cached manifest is the same");
  out.ok = true;
  out.manifest = std::move(*manifest);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Paths& p = paths();
  pellark::fuzz::write_whole_file(p.package,
                                  std::string_view(reinterpret_cast<const char*>(data), size));
  // Counted after the package is written, since write_whole_file closes its own descriptor; the
  // block below ends every bundle's life before the count at the end.
  int fds_before = pellark::fuzz::open_descriptor_count();
  {
    ManifestOutcome by_path = read_manifest(pellark::open_bundle(p.package));

    int fd = ::open(p.package.c_str(), O_RDONLY | O_CLOEXEC);
    require(fd >= 0, "reopen the package");
    // fd is not closed here: it goes to open_bundle_fd inside a UniqueFd, and the final descriptor
    // count catches it if it stays open.
    ManifestOutcome by_fd = read_manifest(pellark::open_bundle_fd(pellark::UniqueFd(fd)));
    require(by_path.opened == by_fd.opened && by_path.ok == by_fd.ok, "both ways of opening agree");
    if (by_path.ok) require(by_path.manifest == by_fd.manifest, "both manifests agree");

    auto bundle = pellark::open_bundle(p.package);
    if (bundle) {
      // For each predicate, find_entry gives the index whose declared size bounds the file, and
      // extract_entry writes that file to p.target.
      for (auto pred : {&pellark::is_appimage_entry, &pellark::is_manifest_entry}) {
        auto index = pellark::find_entry(*bundle, pred);
        auto extracted = pellark::extract_entry(*bundle, pred, p.target);
        struct stat written {};
        // A failed extraction that still left a file is held to the declared size too, but only a
        // success must reach it exactly.
        if (index && ::lstat(p.target.c_str(), &written) == 0) {
          zip_stat_t entry;
          zip_stat_init(&entry);
          require(zip_stat_index(bundle->archive(), *index, 0, &entry) == 0 &&
                      (entry.valid & ZIP_STAT_SIZE),
                  "a written entry has a declared size");
          const auto size = static_cast<uint64_t>(written.st_size);
          require(size <= entry.size, "never more bytes written than declared");
          if (extracted) require(size == entry.size, "a success writes the declared size");
        }
        if (!extracted) {
          require(is_kind(extracted.error(),
                          {ErrorKind::InvalidPackage, ErrorKind::Io, ErrorKind::Zip}),
                  "extract failure kind");
          // With no matching entry, the failure must be InvalidPackage rather than an I/O or zip
          // error.
          if (!index) require(extracted.error().kind == ErrorKind::InvalidPackage, "no entry");
        } else {
          require(index.has_value(), "extracted an entry that find_entry misses");
        }
        (void)::unlink(p.target.c_str());
      }
    }
  }
  require(pellark::fuzz::open_descriptor_count() == fds_before, "no descriptor leaks");
  return 0;
}
