// Signature lines of the release check. The verdicts are the library's (parse_release_keys,
// parse_package_signature, verify_package_signature); this file only finds the inputs and words.
#include "signature_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appimage_file.h"
#include "checked.h"
#include "framework/paths.h"
#include "framework/read_blocks.h"
#include "framework/unique_fd.h"

namespace pellark::release_check {

namespace {

constexpr const char* kKeysMember = "usr/bin/release-keys.pub";

std::string key_summary(const ReleaseKey& key) {
  std::string text = "key " + key_id_text(key.id);
  // minisign's own comment only repeats the id.
  if (!key.comment.empty() && key.comment != "minisign public key " + key_id_text(key.id))
    text += " (" + in_quotes(key.comment) + ")";
  return text;
}

// A refusal's reason alone; other errors in full.
std::string reason(const Error& error) {
  return error.kind == ErrorKind::Failure ? std::string(error.reason) : describe(error);
}

std::string key_list(const std::vector<ReleaseKey>& keys) {
  std::string text;
  for (const ReleaseKey& key : keys) text += (text.empty() ? "" : ", ") + key_summary(key);
  return text;
}

bool is_appimage(const std::string& installed) {
  UniqueFd fd(::open(installed.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  char head[4] = {};
  ssize_t got = fd ? ::read(fd.get(), head, sizeof head) : -1;
  return got > 0 && starts_like_elf(std::string_view(head, static_cast<size_t>(got)));
}

// The keys of an installed AppImage: an entry usr/bin/release-keys.pub in its image, read the
// way the library would find it in the mounted image (a link there fails closed).
Checked<std::optional<std::vector<ReleaseKey>>> keys_in_image(const std::string& appimage) {
  auto offset = type2_image_offset(appimage);
  if (!offset) return std::unexpected(offset.error());
  auto entries = list_image_top(appimage, *offset);
  if (!entries) return std::unexpected(entries.error());
  auto it = entries->find(kKeysMember);
  if (it == entries->end()) return std::optional<std::vector<ReleaseKey>>();
  if (it->second.type != '-')
    return std::unexpected(std::string("it is not a regular file (") + it->second.mode + ")");
  auto text = read_image_file(appimage, *offset, kKeysMember);
  if (!text) return std::unexpected(text.error());
  auto keys = parse_release_keys(*text);
  if (!keys) return std::unexpected(reason(keys.error()));
  return std::optional<std::vector<ReleaseKey>>(std::move(*keys));
}

Checked<std::string> read_text_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(path_text(path) + ": " + std::strerror(errno));
  auto text = read_to_end(fd.get(), "read", 1 << 20);
  if (!text && text.error().code == EFBIG)
    return std::unexpected(path_text(path) + " is far too large");
  if (!text) return std::unexpected(path_text(path) + ": " + std::strerror(text.error().code));
  return std::move(*text);
}

}  // namespace

std::optional<InstalledKeys> check_release_keys(const std::string& installed, bool signature_given,
                                                Report& report) {
  std::string where;
  Checked<std::optional<std::vector<ReleaseKey>>> found;
  if (is_appimage(installed)) {
    where = kKeysMember;
    found = keys_in_image(installed);
  } else {
    // A manifest file given by path: the library looks for the keys beside it.
    where = join_path(parent_or_dot(installed), kReleaseKeysName);
    auto keys = read_release_keys(parent_or_dot(installed));
    if (keys) {
      found = std::move(*keys);
    } else {
      found = std::unexpected(reason(keys.error()));
    }
  }
  if (!found) {
    report.fail("release keys", path_text(where) + " is unusable: " + found.error() +
                                    "; the installation refuses every package");
    return std::nullopt;
  }
  InstalledKeys result;
  if (!*found) {
    if (signature_given)
      report.pass("release keys", "none in the installation; it does not check signatures");
    return result;
  }
  result.present = true;
  result.keys = std::move(**found);
  report.pass("release keys", std::to_string(result.keys.size()) + " in " + path_text(where) +
                                  ": " + key_list(result.keys));
  return result;
}

std::optional<std::pair<ReleaseKey, PackageSignature>> check_signature_shape(
    const InstalledKeys& keys, const std::optional<std::string>& signature_file, Report& report) {
  if (!keys.present) return std::nullopt;
  if (!signature_file) {
    report.fail("signature",
                "the installation carries release keys, so the descriptor needs a signature "
                "(give it with --signature FILE)");
    return std::nullopt;
  }
  auto text = read_text_file(*signature_file);
  if (!text) {
    report.fail("signature", text.error());
    return std::nullopt;
  }
  auto signature = parse_package_signature(*text);
  if (!signature) {
    report.fail("signature", path_text(*signature_file) + ": " + reason(signature.error()));
    return std::nullopt;
  }
  const ReleaseKey* key = find_release_key(keys.keys, signature->key_id);
  if (key == nullptr) {
    report.fail("signature", "made with key " + key_id_text(signature->key_id) +
                                 ", which the installation does not list (it lists " +
                                 key_list(keys.keys) + ")");
    return std::nullopt;
  }
  report.pass("signature", "prehashed, key " + key_id_text(signature->key_id) +
                               ", trusted comment " + in_quotes(signature->trusted_comment));
  return std::pair{*key, std::move(*signature)};
}

void check_signature_verifies(const ReleaseKey& key, const PackageSignature& signature,
                              const std::string& package, Report& report) {
  UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd) {
    report.fail("signed by", path_text(package) + ": " + std::strerror(errno));
    return;
  }
  auto digest = start_blake2b512();
  if (!digest) {
    report.fail("signed by", "no BLAKE2b-512: " + describe(digest.error()));
    return;
  }
  Status read = read_blocks(fd.get(), "read", [&](std::span<const unsigned char> block) {
    return digest->update(block.data(), block.size());
  });
  if (!read && read.error().kind == ErrorKind::Io) {
    report.fail("signed by", path_text(package) + ": " + std::strerror(read.error().code));
    return;
  }
  Blake2b512Digest file_digest{};
  if (!read || !digest->finish(file_digest)) {
    report.fail("signed by", "BLAKE2b-512 failed");
    return;
  }
  Status verified = verify_package_signature(key, signature, file_digest);
  if (verified) {
    report.pass("signed by", key_summary(key) +
                                 ": the signature of this file and of its trusted "
                                 "comment verify");
  } else if (verified.error().reason == kTrustedCommentNotSigned) {
    report.fail("signed by", key_summary(key) +
                                 ": the file's signature verifies, but the trusted comment was "
                                 "changed or its global signature is not the key's");
  } else {
    report.fail("signed by", key_summary(key) + ": not a signature of this file (" +
                                 reason(verified.error()) + ")");
  }
}

}  // namespace pellark::release_check
