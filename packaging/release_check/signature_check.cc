// Signature lines of the release check. The verdicts are the library's (parse_release_keys,
// parse_package_signature, verify_package_signature); this file only finds the inputs and words.
#include "signature_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "appimage_file.h"
#include "checked.h"
#include "framework/paths.h"
#include "framework/read_blocks.h"
#include "framework/unique_fd.h"

namespace pellark::release_check {

namespace {

// Path of the keys entry inside the image: the name looked up in the image's top-level listing,
// the member read back, and the location named in report lines.
constexpr const char* kKeysMember = "usr/bin/release-keys.pub";

// The quoted comment is added only when it says more than the default. For example, the comment
// "minisign public key " followed by the key's own id text yields just "key <id>".
std::string key_summary(const ReleaseKey& key) {
  std::string text = "key " + key_id_text(key.id);
  // minisign's own comment only repeats the id.
  if (!key.comment.empty() && key.comment != "minisign public key " + key_id_text(key.id))
    text += " (" + in_quotes(key.comment) + ")";
  return text;
}

// A refusal's reason alone; other errors in full.
std::string reason(const Error& error) {
  return error.kind == ErrorKind::Refused ? std::string(error.reason) : describe(error);
}

// Joins the summaries with ", ", giving for example "key A, key B (\"ci\")". An empty vector gives
// an empty string.
std::string key_list(const std::vector<ReleaseKey>& keys) {
  std::string text;
  for (const ReleaseKey& key : keys) text += (text.empty() ? "" : ", ") + key_summary(key);
  return text;
}

// Reads at most four bytes, and only the bytes actually read are passed to starts_like_elf. An
// open failure, a read error or an empty file gives false, which makes check_release_keys treat
// the path as a manifest.
bool is_appimage(const std::string& installed) {
  auto opened = open_regular_file(AT_FDCWD, installed);
  char head[4] = {};
  ssize_t got = opened ? ::read(opened->fd.get(), head, sizeof head) : -1;
  return got > 0 && starts_like_elf(std::string_view(head, static_cast<size_t>(got)));
}

// The keys of an installed AppImage: an entry usr/bin/release-keys.pub in its image, read the
// way the library would find it in the mounted image (a link there fails closed).
Checked<std::optional<std::vector<ReleaseKey>>> keys_in_image(const std::string& appimage) {
  // There are three outcomes: an error string, an empty optional when the image has no keys entry,
  // or the parsed keys. The type-2 image offset must be found first, because both the listing and
  // the read take it.
  auto offset = type2_image_offset(appimage);
  if (!offset) return std::unexpected(offset.error());
  auto entries = list_image_top(appimage, *offset);
  if (!entries) return std::unexpected(entries.error());
  auto it = entries->find(kKeysMember);
  // A missing entry is not an error; the empty optional means the installation carries no keys.
  if (it == entries->end()) return std::optional<std::vector<ReleaseKey>>();
  // Only the regular-file type '-' is read. Any other type is refused, and the error quotes the
  // entry's mode text.
  if (it->second.type != '-')
    return std::unexpected(std::string("it is not a regular file (") + it->second.mode + ")");
  auto text = read_image_file(appimage, *offset, kKeysMember);
  if (!text) return std::unexpected(text.error());
  // Parser errors pass through reason(), so a refusal shows only its reason.
  auto keys = parse_release_keys(*text);
  if (!keys) return std::unexpected(reason(keys.error()));
  return std::optional<std::vector<ReleaseKey>>(std::move(*keys));
}

// Open errors other than Io mean the path is not a regular file; Io errors carry strerror. The 1
// << 20 (1048576) byte bound on read_to_end turns an oversized file into EFBIG, which is reported
// as "far too large".
Checked<std::string> read_text_file(const std::string& path) {
  auto opened = open_regular_file(AT_FDCWD, path);
  if (!opened && opened.error().kind != ErrorKind::Io)
    return std::unexpected(path_text(path) + " is not a regular file");
  if (!opened) return std::unexpected(path_text(path) + ": " + std::strerror(opened.error().code));
  auto text = read_to_end(opened->fd.get(), "read", 1 << 20);
  if (!text && text.error().code == EFBIG)
    return std::unexpected(path_text(path) + " is far too large");
  if (!text) return std::unexpected(path_text(path) + ": " + std::strerror(text.error().code));
  return std::move(*text);
}

}  // namespace

// The ids are joined by single spaces, e.g. "ID1 ID2", and are listed in the parser's order.
Checked<std::string> release_key_ids(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto keys = parse_release_keys(*text);
  if (!keys) return std::unexpected(reason(keys.error()));
  std::string ids;
  for (const ReleaseKey& key : *keys) ids += (ids.empty() ? "" : " ") + key_id_text(key.id);
  return ids;
}

namespace {

// Where the signature came from, for the lines that quote it.
std::string signature_origin(const Request& request) {
  // Prefers the path in the same order that signature_text prefers it, so the origin named always
  // matches the text that was read.
  return request.signature ? path_text(*request.signature)
                           : std::string("the descriptor's release.artifact.signature");
}

// The signature's text, when the request has one.
std::optional<Checked<std::string>> signature_text(const Request& request) {
  // A signature file wins over descriptor text when both are set. An outer nullopt means no
  // signature was given; an outer value that holds an error means the file could not be read.
  if (request.signature) return read_text_file(*request.signature);
  if (request.signature_text) return *request.signature_text;
  return std::nullopt;
}

std::string id_list(const std::vector<KeyId>& ids) {
  std::string text;
  // The word "key" goes before every id, e.g. "key A, key B".
  for (const KeyId& id : ids) text += (text.empty() ? "key " : ", key ") + key_id_text(id);
  return text;
}

// The parameters are taken by value, so sorting leaves the callers' vectors alone. The comparison
// ignores order but counts duplicates: {A, A} differs from {A}.
bool same_ids(std::vector<KeyId> a, std::vector<KeyId> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

// There are three outcomes. An unusable keys file gives a fail line and nullopt. No keys file
// gives present == false, with a pass line only when a signature was given. Otherwise present is
// true and the keys are listed.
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
    // The library's error becomes a string through reason(), so both branches fill the same
    // Checked type.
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
  // The line counts the keys and names where they were found, e.g. "2 in <path>: key A, key B".
  report.pass("release keys", std::to_string(result.keys.size()) + " in " + path_text(where) +
                                  ": " + key_list(result.keys));
  return result;
}

// The checks run in order: keys present, signature text given, readable, parsable, key listed. The
// first failure writes one fail line. Without installed keys, it returns nullopt with no line at
// all.
std::optional<std::pair<ReleaseKey, PackageSignature>> check_signature_shape(
    const InstalledKeys& keys, const Request& request, Report& report) {
  if (!keys.present) return std::nullopt;
  std::optional<Checked<std::string>> text = signature_text(request);
  if (!text) {
    // A hint the tool being run accepts: --signature cannot go beside --descriptor.
    report.fail("signature",
                request.from_descriptor
                    ? "the installation carries release keys, so the descriptor needs a signature "
                      "(release.artifact.signature, which pack-release --sign writes)"
                    : "the installation carries release keys, so the descriptor needs a signature "
                      "(give it with --signature FILE, or a --descriptor FILE that carries it)");
    return std::nullopt;
  }
  // The read error from read_text_file already names the path.
  if (!*text) {
    report.fail("signature", text->error());
    return std::nullopt;
  }
  auto signature = parse_package_signature(**text);
  if (!signature) {
    report.fail("signature", signature_origin(request) + ": " + reason(signature.error()));
    return std::nullopt;
  }
  // find_release_key returns a pointer into keys.keys. The key is copied into the returned pair,
  // so the pair does not depend on keys staying alive.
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
  // O_NOFOLLOW makes a package that is a symbolic link fail to open here, reported with
  // strerror(errno).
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
  // The whole file is streamed through the digest block by block, so the package is never held in
  // memory at once.
  Status read = read_blocks(fd.get(), "read", [&](std::span<const unsigned char> block) {
    return digest->update(block.data(), block.size());
  });
  // Only Io failures are reported with strerror and the path. Any other failure of read_blocks
  // falls through to the generic BLAKE2b-512 line below.
  if (!read && read.error().kind == ErrorKind::Io) {
    report.fail("signed by", path_text(package) + ": " + std::strerror(read.error().code));
    return;
  }
  Blake2b512Digest file_digest{};
  if (!read || !digest->finish(file_digest)) {
    report.fail("signed by", "BLAKE2b-512 failed");
    return;
  }
  // Three verdicts are told apart: both signatures verify; only the trusted comment fails
  // (kTrustedCommentNotSigned); or the file's own signature fails.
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

void check_signed_keys(const InstalledKeys& keys, const PackageSignature& signature,
                       Report& report) {
  auto claim = parse_release_keys_claim(signature.trusted_comment);
  // The verdict is computed before the claim is checked. When the claim is an error, the verdict
  // holds that same error, but the function returns before using it.
  Status verdict = claim ? check_release_keys_claim(keys.keys, *claim) : Status(claim.error());
  if (!claim) {
    report.fail("signed keys",
                "the trusted comment's \"keys:\" or \"drop-keys:\" member is "
                "malformed: " +
                    in_quotes(signature.trusted_comment));
    return;
  }
  // The claim parsed, but the comment has no keys member at all.
  if (!*claim) {
    report.fail("signed keys",
                "the trusted comment names no release keys (no \"keys:\" member, as older tools "
                "signed): the installation cannot tell that the release still carries keys and "
                "refuses it; sign with pack-release --sign, which writes it");
    return;
  }
  // Any installation key that the claim does not carry counts as dropped. The list only shapes the
  // words; the library's verdict alone decides pass or fail.
  const std::vector<KeyId>& carried = (*claim)->keys;
  std::vector<KeyId> dropped;
  for (const ReleaseKey& key : keys.keys)
    if (std::find(carried.begin(), carried.end(), key.id) == carried.end())
      dropped.push_back(key.id);
  if (verdict) {
    std::string detail = "the release carries " + id_list(carried);
    detail += dropped.empty() ? ", every key of the installation"
                              : "; it drops " + id_list(dropped) + " on purpose (drop-keys:yes)";
    report.pass("signed keys", detail);
  } else if (carried.empty()) {
    report.fail("signed keys",
                "the release carries no release keys, but the installation carries " +
                    key_list(keys.keys) +
                    ": installed, it would take unsigned packages from then on; "
                    "make its AppImage with make-appimage --release-keys FILE");
  } else {
    // For example, with two installed keys and a claim carrying only a third key, both keys are
    // dropped, so the line says "none of".
    const bool none = dropped.size() == keys.keys.size();
    report.fail("signed keys", "the release carries " + id_list(carried) + ", " +
                                   (none ? "none of " : "not all of ") + key_list(keys.keys) +
                                   " of the installation (it drops " + id_list(dropped) +
                                   "); list them in make-appimage --release-keys FILE, or drop "
                                   "them on purpose with pack-release --drop-keys");
  }
}

// Any missing, unreadable or unparsable signature, and any malformed or absent claim, gives
// nullopt without writing a report line.
std::optional<ReleaseKeysClaim> signed_claim(const Request& request) {
  std::optional<Checked<std::string>> text = signature_text(request);
  if (!text || !*text) return std::nullopt;
  auto signature = parse_package_signature(**text);
  if (!signature) return std::nullopt;
  auto claim = parse_release_keys_claim(signature->trusted_comment);
  if (!claim || !*claim) return std::nullopt;
  return std::move(**claim);
}

void check_image_keys(const std::string& appimage, const std::optional<ReleaseKeysClaim>& claim,
                      Report& report) {
  auto found = keys_in_image(appimage);
  if (!found) {
    report.fail("AppImage keys", std::string(kKeysMember) + " is unusable: " + found.error() +
                                     "; installed, the release would refuse every package");
    return;
  }
  std::vector<KeyId> ids;
  if (*found)
    for (const ReleaseKey& key : **found) ids.push_back(key.id);
  // The ids are empty both when the image has no keys entry and when its file holds no keys;
  // either way the "no ..." wording is used.
  const std::string held = ids.empty() ? std::string("no ") + kKeysMember
                                       : std::string(kKeysMember) + ": " + key_list(**found);
  // With no claim and no keys entry, no line is written.
  if (!claim) {
    if (*found) report.pass("AppImage keys", held);
    return;
  }
  // The ids are compared as sorted lists. An empty claim therefore matches an image without keys,
  // and that case passes.
  if (same_ids(ids, claim->keys)) {
    report.pass("AppImage keys", held + ", as the signature says");
  } else {
    report.fail("AppImage keys",
                held + ", but the signature says " +
                    (claim->keys.empty() ? std::string("it carries none") : id_list(claim->keys)) +
                    "; sign the package of this AppImage with pack-release --sign");
  }
}

}  // namespace pellark::release_check
