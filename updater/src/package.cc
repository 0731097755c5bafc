// The package descriptor of a request and the check of the downloaded file.
#include "package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "framework/paths.h"
#include "framework/reasons.h"
#include "json_text.h"
#include "sha256.h"

namespace pellark {

using nlohmann::json;

namespace {

// Accepts both cases, so a digest written in upper-case hex passes the syntax check here.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// A missing member arrives as null and is refused with kInvalidSize, like any other non-integer;
// for example 1024 passes as unsigned, while -5 and 1.5 are refused.
Result<uint64_t> byte_length_value(const json& length) {
  // nlohmann keeps every non-negative integer literal unsigned; a signed one is negative or -0.
  if (length.is_number_unsigned()) return length.get<uint64_t>();
  if (length.is_number_integer() && length.get<int64_t>() == 0) return uint64_t{0};
  return Error::refused(reason::kInvalidSize);
}

Result<std::string> digest_value(const json& digest) {
  if (!digest.is_string()) return Error::refused(reason::kMissingDigest);
  const auto& text = digest.get_ref<const std::string&>();
  // Exactly 64 characters, the hex length of a 32-byte SHA-256 digest.
  if (text.size() != 64) return Error::refused(reason::kMalformedDigest);
  for (char c : text) {
    if (!is_hex_digit(c)) return Error::refused(reason::kMalformedDigest);
  }
  // The text is returned as written, its case unchanged.
  return text;
}

// Checked in the order path, byte length, digest; the first that fails gives the refusal, so a
// request lacking both path and digest is refused for its path.
Result<PackageDescriptor> check_package_descriptor(const json& request) {
  PackageDescriptor descriptor;
  const json& path = json_at(request, "/path"_json_pointer);
  if (!path.is_string()) return Error::refused(reason::kMissingPath);
  descriptor.path = path.get_ref<const std::string&>();

  PELLARK_TRY_ASSIGN(
      descriptor.byte_length,
      byte_length_value(json_at(request, "/release/artifact/byteLength"_json_pointer)));
  PELLARK_TRY_ASSIGN(descriptor.sha256,
                     digest_value(json_at(request, "/release/artifact/sha256"_json_pointer)));
  return descriptor;
}

// Called with the lstat result taken before the open; byte_length is the length the request
// declared.
Status check_opened_entry(const struct stat& examined, int fd, uint64_t byte_length) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return Error::io(errno, "fstat package");
  // Device and inode tie the opened file to the one lstat examined; the size is checked again
  // because the file may have changed between the two.
  if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino ||
      !S_ISREG(opened.st_mode) || static_cast<uint64_t>(opened.st_size) != byte_length)
    return Error::refused("package replaced during validation");
  return ok();
}

Result<UniqueFd> validate_package(const std::string& path, uint64_t byte_length,
                                  const std::string& sha256, ProviderDigest* also) {
  if (has_nul(path)) return Error::io(EINVAL, "NUL in package path");
  struct stat examined {};
  // lstat does not follow a final symbolic link, so a link at the path is refused as not a regular
  // file.
  if (::lstat(path.c_str(), &examined) != 0) return Error::io(errno, "lstat package");
  if (!S_ISREG(examined.st_mode) || static_cast<uint64_t>(examined.st_size) != byte_length)
    return Error::refused(reason::kLengthOrKindMismatch);

  // A FIFO swapped in after the lstat must not hang the open with the lock held.
  PELLARK_TRY_ASSIGN_WHILE(OpenedFile opened, open_regular_file(AT_FDCWD, path),
                           "opening the package");
  UniqueFd fd = std::move(opened.fd);
  PELLARK_TRY_WHILE(check_opened_entry(examined, fd.get(), byte_length),
                    "checking the opened package");

  PELLARK_TRY_ASSIGN_WHILE(Sha256::Digest digest, sha256_of(fd.get(), also), "hashing the package");

  // A mismatch is a refusal, not an I/O error.
  if (digest_hex(digest) != sha256) return Error::refused(reason::kDigestMismatch);

  // The install step reads the archive through this descriptor from its start.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Error::io(errno, "lseek package");
  return fd;
}

}  // namespace pellark
