// The delta check: the updater's own rebuild, with every length and digest taken from the files
// themselves, then the updater's own package check against the package.
#include "delta_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "checked.h"
#include "framework/paths.h"
#include "src/delta.h"
#include "src/package.h"
#include "src/sha256.h"

namespace pellark::release_check {

namespace {

// The length and SHA-256 of a file as a descriptor announces them.
Checked<PackageDescriptor> describe_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(describe(Error::io(errno, "open")));
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(describe(Error::io(errno, "fstat")));
  // The digest is read through the same descriptor that fstat measured, so the length and SHA-256
  // describe the same open file.
  auto digest = sha256_of(fd);
  if (!digest) return std::unexpected(describe(digest.error()));
  return PackageDescriptor{path, static_cast<uint64_t>(st.st_size), digest_hex(*digest)};
}

}  // namespace

void run_delta_check(const DeltaRequest& request, const std::string& work_dir, Report& report) {
  // All three files are described before any return, so each unreadable one gets its own FAIL line
  // rather than only the first.
  Checked<PackageDescriptor> files[3];
  const char* names[] = {"delta", "base", "package"};
  const std::string* paths[] = {&request.delta, &request.base, &request.package};
  bool readable = true;
  for (int i = 0; i < 3; ++i) {
    files[i] = describe_file(*paths[i]);
    if (!files[i]) {
      report.fail(names[i], in_quotes(*paths[i]) + ": " + files[i].error());
      readable = false;
    }
  }
  if (!readable) return;
  const auto& [delta, base, package] = files;
  char detail[160];
  // A zero-length package prints 0.00 % instead of dividing by zero; a 2000-byte delta for an
  // 80000-byte package reads "2000 bytes, 2.50 % of the package's 80000".
  std::snprintf(detail, sizeof detail, "%llu bytes, %.2f %% of the package's %llu",
                static_cast<unsigned long long>(delta->byte_length),
                package->byte_length ? 100.0 * delta->byte_length / package->byte_length : 0.0,
                static_cast<unsigned long long>(package->byte_length));
  report.pass("delta", detail);

  // The target keeps the package's own length and digest, and only its path moves to kPayloadCopy
  // in the work directory.
  PackageDescriptor target = *package;
  target.path = join_path(work_dir, kPayloadCopy);
  // The delta's length and digest and the base's come from describe_file, not from any announced
  // values.
  Status rebuilt = rebuild_package(
      {delta->path, delta->byte_length, delta->sha256, base->byte_length, base->sha256}, target,
      base->path);
  if (!rebuilt) {
    report.fail("rebuilt package", describe(rebuilt.error()));
    return;
  }
  // The copy is unlinked right after validation, so it is gone whether or not it matched.
  auto checked = validate_package(target.path, package->byte_length, package->sha256);
  (void)::unlink(target.path.c_str());
  if (!checked) {
    report.fail("rebuilt package", describe(checked.error()) + ", not " + in_quotes(package->path));
    return;
  }
  report.pass("rebuilt package", "the same bytes as " + in_quotes(package->path));
}

}  // namespace pellark::release_check
