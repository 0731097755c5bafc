// Publisher signatures of release packages: the minisign public keys an installation carries in
// "release-keys.pub" beside its manifest, and the minisign signature of the package file that a
// release descriptor carries. An installation without that file does not look at signatures.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/error.h"
#include "provider_digest.h"

namespace pellark {

inline constexpr const char kReleaseKeysName[] = "release-keys.pub";

using KeyId = std::array<unsigned char, 8>;
using Blake2b512Digest = std::array<unsigned char, 64>;

struct ReleaseKey {
  KeyId id{};
  std::array<unsigned char, 32> public_key{};
  std::string comment;  // text of the "untrusted comment: " line before the key, if any
};

struct PackageSignature {
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};  // Ed25519 over the file's BLAKE2b-512 digest
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};  // over `signature` then `trusted_comment`
};

// A keys file: key lines (base64 of "Ed", the key id, the public key), each optionally right after
// one "untrusted comment: " line; empty lines are allowed. Anything else, no key at all, or one
// key id listed twice makes the whole file unusable.
Result<std::vector<ReleaseKey>> parse_release_keys(std::string_view text);

// A signature file's four lines, by shape only: untrusted comment, base64 of "ED" (prehashed),
// key id and signature, trusted comment, base64 of the global signature. Lines end with "\n"
// (or "\r\n"); the last may lack it. A legacy signature ("Ed") is refused.
Result<PackageSignature> parse_package_signature(std::string_view text);

// The keys of the installation whose files are in `binary_dir`. No value when there is no entry
// of that name at all; a failure when there is one that cannot be read or holds no usable keys
// (a symbolic link included), so that a broken keys file never means "unsigned is fine".
Result<std::optional<std::vector<ReleaseKey>>> read_release_keys(const std::string& binary_dir);

// The key with this id, or null.
const ReleaseKey* find_release_key(const std::vector<ReleaseKey>& keys, const KeyId& id);

// The reason of verify_package_signature's failure when only the global signature fails.
inline constexpr const char kTrustedCommentNotSigned[] = "trusted comment not signed";

// Both Ed25519 signatures with `key`: the signature over `file_digest`, and the global signature
// over the signature followed by the trusted comment.
Status verify_package_signature(const ReleaseKey& key, const PackageSignature& signature,
                                const Blake2b512Digest& file_digest);

// A fresh BLAKE2b-512 computation from the private provider.
Result<ProviderDigest> start_blake2b512();

// The key id as minisign shows it: the little-endian number in upper-case hex, no leading zeros.
std::string key_id_text(const KeyId& id);

// The trusted comment's account of the release's own keys: tab-separated "name:value" members,
// "keys:" the comma-separated ids of the keys in the release's release-keys.pub (empty when it has
// none), and "drop-keys:yes" when the publisher stops listing keys an installation has, on purpose.
// Other members are not looked at. The comment is signed, so this is the publisher's word.
struct ReleaseKeysClaim {
  std::vector<KeyId> keys;
  bool drops_keys = false;
};

inline constexpr char kKeysMember[] = "keys";
inline constexpr char kDropKeysMember[] = "drop-keys";

// Why a keyed installation refuses what a trusted comment says about the release's keys.
inline constexpr char kClaimMissing[] = "trusted comment names no release keys";
inline constexpr char kClaimMalformed[] = "release keys member malformed";
inline constexpr char kClaimNoKeys[] = "release carries no keys";
inline constexpr char kClaimDropsKeys[] = "release drops installed keys";

// No value when the comment has no "keys" member (older tools wrote none). A member given twice,
// a key id not in minisign's form or listed twice, or a "drop-keys" value other than "yes" is a
// failure.
Result<std::optional<ReleaseKeysClaim>> parse_release_keys_claim(std::string_view trusted_comment);

// The key id in minisign's text form (key_id_text's), and only in that form.
std::optional<KeyId> parse_key_id_text(std::string_view text);

// Whether an installation carrying `installed` may take a release of which the signed comment
// says `claim`: it must name keys, never none, and keep every installed key unless it drops keys
// on purpose. A missing claim is refused: without it the release may carry no keys at all.
Status check_release_keys_claim(const std::vector<ReleaseKey>& installed,
                                const std::optional<ReleaseKeysClaim>& claim);

// What a keyed installation requires of a locked request, found before the package is opened.
struct SignatureCheck {
  ReleaseKey key;
  PackageSignature signature;
  ProviderDigest file_digest;  // BLAKE2b-512, fed the package's bytes as they are validated
};

// No value when the installation has no keys file: the request's signature is not looked at.
// Otherwise "release" -> "artifact" -> "signature" must be a string of a signature's shape whose
// key id is among the installation's keys, and whose trusted comment passes
// check_release_keys_claim.
Result<std::optional<SignatureCheck>> expect_package_signature(const std::string& binary_dir,
                                                               const nlohmann::json& request);

// After every byte of the package went through `check.file_digest`.
Status finish_package_signature(SignatureCheck& check);

}  // namespace pellark
