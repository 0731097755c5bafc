// minisign keys and signatures: strict parsers, the keys file of the installation, and the check
// of a package against them.
#include "signature.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "framework/paths.h"
#include "framework/read_blocks.h"
#include "framework/unique_fd.h"
#include "json_text.h"
#include "sodium_verify.h"

namespace pellark {

namespace {

// Both prefixes end with the space after the colon, so a line such as "untrusted comment:x" is no
// comment and then fails as a key line.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Bounds far above anything minisign writes, so a hostile file cannot make us read much.
constexpr size_t kMaxKeysFile = 65536;
constexpr size_t kMaxSignature = 16384;

// Maps a character of the standard alphabet to its 6-bit value; '=', '-', '_' and whitespace give
// -1 and are refused wherever a digit is expected.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64 of exactly `out.size()` bytes, in its one canonical form.
bool decode_base64(std::string_view text, std::span<unsigned char> out) {
  // Worked sizes: a 42-byte key needs 14 groups, 56 characters, no '='; the 74-byte signature 25
  // groups, 100 characters, one '='; the 64-byte global signature 22 groups, 88 characters, two
  // '='.
  const size_t groups = (out.size() + 2) / 3;
  if (text.size() != 4 * groups) return false;
  const size_t padding = 3 * groups - out.size();
  size_t written = 0;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) {
      char c = text[4 * g + i];
      // Only the final `padding` characters of the last group must be '='; each still shifts in
      // six zero bits, so the group keeps its 24-bit layout.
      const bool pad_here = g + 1 == groups && i >= 4 - padding;
      if (pad_here) {
        if (c != '=') return false;
        bits <<= 6;
        continue;
      }
      int v = base64_value(c);
      if (v < 0) return false;
      bits = (bits << 6) | static_cast<uint32_t>(v);
    }
    unsigned char bytes[3] = {static_cast<unsigned char>(bits >> 16),
                              static_cast<unsigned char>(bits >> 8),
                              static_cast<unsigned char>(bits)};
    // With two '=' only bytes[0] is taken, yet bytes[1] still holds the low four bits of the
    // second character; the check below demands they be zero.
    const size_t take = g + 1 == groups ? 3 - padding : 3;
    // The bits under the padding must be zero: one text per byte string.
    for (size_t i = take; i < 3; ++i)
      if (bytes[i] != 0) return false;
    for (size_t i = 0; i < take; ++i) out[written++] = bytes[i];
  }
  return true;
}

// Splits into lines at "\n", dropping one "\r" before it; a final line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // An empty text gives no lines; "a\n\nb" gives three, the middle one empty.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool has_control(std::string_view text) {
  // Only NUL and carriage return count; tabs pass, and parse_release_keys_claim splits the trusted
  // comment at them.
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\0' || c == '\r'; });
}

}  // namespace

Result<std::vector<ReleaseKey>> parse_release_keys(std::string_view text) {
  if (text.size() > kMaxKeysFile) return Error::refused("keys file too large");
  if (text.find('\0') != std::string_view::npos) return Error::refused("NUL in keys file");
  std::vector<ReleaseKey> keys;
  bool commented = false;  // the line before was a comment, held in `comment`
  std::string_view comment;
  for (std::string_view line : split_lines(text)) {
    // An empty line right after a comment is refused: a comment must sit directly above its key.
    if (line.empty()) {
      if (commented) return Error::refused("comment without key");
      continue;
    }
    if (line.starts_with(kUntrustedPrefix)) {
      if (commented) return Error::refused("comment without key");
      // One carriage return before the line feed is dropped; another would not survive a rewrite.
      if (has_control(line)) return Error::refused("comment malformed");
      commented = true;
      comment = line.substr(kUntrustedPrefix.size());
      continue;
    }
    // 42 bytes: the two algorithm letters, the 8-byte key id at offset 2 and the 32-byte public
    // key at offset 10.
    std::array<unsigned char, 42> raw{};
    if (!decode_base64(line, raw)) return Error::refused("key line not a public key");
    if (raw[0] != 'E' || raw[1] != 'd') return Error::refused("key not Ed25519");
    ReleaseKey key;
    std::copy_n(raw.begin() + 2, key.id.size(), key.id.begin());
    std::copy_n(raw.begin() + 10, key.public_key.size(), key.public_key.begin());
    // `comment` views into `text` and is copied here; a key without a comment line above it keeps
    // an empty comment.
    if (commented) key.comment = std::string(comment);
    commented = false;
    // Ids are compared with the keys already taken, so the later of two lines sharing an id is
    // refused, whatever its public key.
    if (find_release_key(keys, key.id) != nullptr) return Error::refused("key id listed twice");
    keys.push_back(std::move(key));
  }
  if (commented) return Error::refused("comment without key");
  if (keys.empty()) return Error::refused("no key in keys file");
  return keys;
}

Result<PackageSignature> parse_package_signature(std::string_view text) {
  if (text.size() > kMaxSignature) return Error::refused("signature too large");
  if (text.find('\0') != std::string_view::npos) return Error::refused("NUL in signature");
  std::vector<std::string_view> lines = split_lines(text);
  // A final line feed adds no line, but an empty line after the fourth makes five and is refused.
  if (lines.size() != 4) return Error::refused("signature not four lines");
  if (!lines[0].starts_with(kUntrustedPrefix) || has_control(lines[0]))
    return Error::refused("no untrusted comment");
  // 74 bytes: the algorithm letters, the key id at offset 2 and the 64-byte signature at offset
  // 10.
  std::array<unsigned char, 74> raw{};
  if (!decode_base64(lines[1], raw)) return Error::refused("signature line malformed");
  if (raw[0] == 'E' && raw[1] == 'd') return Error::refused("legacy signature, not prehashed");
  if (raw[0] != 'E' || raw[1] != 'D') return Error::refused("signature algorithm unknown");
  if (!lines[2].starts_with(kTrustedPrefix) || has_control(lines[2]))
    return Error::refused("no trusted comment");
  PackageSignature signature;
  std::copy_n(raw.begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(raw.begin() + 10, signature.signature.size(), signature.signature.begin());
  // Kept without its prefix but otherwise as written: the global signature covers exactly these
  // bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!decode_base64(lines[3], signature.global_signature))
    return Error::refused("global signature malformed");
  return signature;
}

Result<std::optional<std::vector<ReleaseKey>>> read_release_keys(const std::string& binary_dir) {
  const std::string path = join_path(binary_dir, kReleaseKeysName);
  if (has_nul(path)) return Error::io(EINVAL, "NUL in keys path");
  // No O_NOFOLLOW exemption: a link, dangling or not, is an entry and fails closed (ELOOP).
  auto opened = open_regular_file(AT_FDCWD, path, O_NOFOLLOW);
  // Only a missing entry means no keys; any other failure of the open is returned, with what was
  // being done added.
  if (!opened && opened.error().kind == ErrorKind::Io && opened.error().code == ENOENT)
    return std::optional<std::vector<ReleaseKey>>();
  if (!opened) return Error(opened.error()).while_doing("opening the release keys");
  // The stat's size is checked first, and read_to_end gets the same bound and refusal, so a file
  // that grows after the stat is still refused.
  if (static_cast<uint64_t>(opened->st.st_size) > kMaxKeysFile)
    return Error::refused("keys file too large");
  PELLARK_TRY_ASSIGN(std::string text,
                     read_to_end(opened->fd.get(), "read release keys", kMaxKeysFile,
                                 Error::refused("keys file too large")));
  PELLARK_TRY_ASSIGN(std::vector<ReleaseKey> keys, parse_release_keys(text));
  return std::optional<std::vector<ReleaseKey>>(std::move(keys));
}

const ReleaseKey* find_release_key(const std::vector<ReleaseKey>& keys, const KeyId& id) {
  for (const ReleaseKey& key : keys)
    if (key.id == id) return &key;
  return nullptr;
}

Status verify_package_signature(const ReleaseKey& key, const PackageSignature& signature,
                                const Blake2b512Digest& file_digest) {
  // This signature covers the 64-byte BLAKE2b-512 digest, not the file itself, as minisign's
  // prehashed form does; its failure is returned unchanged.
  PELLARK_TRY(ed25519_verify(key.public_key, signature.signature, file_digest));
  // The global message is the 64 signature bytes followed by the trusted comment without its
  // prefix: 84 bytes for a 20-character comment.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  // Only this failure gets kTrustedCommentNotSigned, which tells an altered comment from a bad
  // file signature.
  if (!ed25519_verify(
          key.public_key, signature.global_signature,
          std::span(reinterpret_cast<const unsigned char*>(global.data()), global.size())))
    return Error::refused(kTrustedCommentNotSigned);
  return ok();
}

Result<ProviderDigest> start_blake2b512() {
  return ProviderDigest::start("BLAKE2B-512", 64);
}

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte down so the little-endian id prints most significant first: bytes 34
  // 12 and six zeros give "0000000000001234", trimmed below to "1234".
  for (size_t i = id.size(); i-- > 0;) {
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0xF];
  }
  // minisign prints the number without leading zeros.
  return text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
}

std::optional<KeyId> parse_key_id_text(std::string_view text) {
  // At most 16 digits, so the 64-bit number cannot overflow; lower-case hex is refused because
  // key_id_text writes upper case.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t number = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    number = (number << 4) | static_cast<uint64_t>(digit);
  }
  KeyId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(number >> (8 * i));
  // One text per id: no leading zeros, as minisign prints it.
  if (key_id_text(id) != text) return std::nullopt;
  return id;
}

Result<std::optional<ReleaseKeysClaim>> parse_release_keys_claim(std::string_view trusted_comment) {
  std::optional<std::string_view> keys;
  std::optional<std::string_view> drop;
  // Members are split at tabs and each at its first colon, so "keys:12:34" has the value "12:34",
  // later refused as a key id.
  for (std::string_view rest = trusted_comment;;) {
    const size_t tab = rest.find('\t');
    const std::string_view member = rest.substr(0, tab);
    const size_t colon = member.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = member.substr(0, colon);
      std::optional<std::string_view>* slot = name == kKeysMember       ? &keys
                                              : name == kDropKeysMember ? &drop
                                                                        : nullptr;
      if (slot != nullptr) {
        // Two answers to one question: neither is the publisher's for sure.
        if (*slot) return Error::refused(kClaimMalformed);
        *slot = member.substr(colon + 1);
      }
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // The value must be exactly "yes"; "drop-keys:no" is malformed, not a choice to keep keys.
  if (drop && *drop != "yes") return Error::refused(kClaimMalformed);
  if (!keys) {
    if (drop) return Error::refused(kClaimMalformed);
    return std::optional<ReleaseKeysClaim>();
  }
  ReleaseKeysClaim claim;
  claim.drops_keys = drop.has_value();
  // "keys:" with an empty value skips this loop and gives an empty claim, left for
  // check_release_keys_claim to refuse; a leading or doubled comma yields an empty id, which
  // parse_key_id_text refuses.
  for (std::string_view rest = *keys; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::optional<KeyId> id = parse_key_id_text(rest.substr(0, comma));
    if (!id || std::find(claim.keys.begin(), claim.keys.end(), *id) != claim.keys.end())
      return Error::refused(kClaimMalformed);
    claim.keys.push_back(*id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    if (rest.empty()) return Error::refused(kClaimMalformed);  // a trailing comma
  }
  return std::optional<ReleaseKeysClaim>(std::move(claim));
}

Status check_release_keys_claim(const std::vector<ReleaseKey>& installed,
                                const std::optional<ReleaseKeysClaim>& claim) {
  if (!claim) return Error::refused(kClaimMissing);
  // Installed, a release without keys would take unsigned packages from then on: no flag allows it.
  if (claim->keys.empty()) return Error::refused(kClaimNoKeys);
  // Dropping on purpose lets any non-empty set through, even one sharing no id with `installed`.
  if (claim->drops_keys) return ok();
  // Example: installed A and B with "keys:A,C" and no drop-keys is refused for B; "keys:A,B,C"
  // passes.
  for (const ReleaseKey& key : installed) {
    if (std::find(claim->keys.begin(), claim->keys.end(), key.id) == claim->keys.end())
      return Error::refused(kClaimDropsKeys);
  }
  return ok();
}

Result<std::optional<SignatureCheck>> expect_package_signature(const std::string& binary_dir,
                                                               const nlohmann::json& request) {
  PELLARK_TRY_ASSIGN(std::optional<std::vector<ReleaseKey>> keys, read_release_keys(binary_dir));
  if (!keys) return std::optional<SignatureCheck>();

  const nlohmann::json& value = json_at(request, "/release/artifact/signature"_json_pointer);
  if (!value.is_string()) return Error::refused("missing signature");
  PELLARK_TRY_ASSIGN(PackageSignature signature,
                     parse_package_signature(value.get_ref<const std::string&>()));
  const ReleaseKey* key = find_release_key(*keys, signature.key_id);
  if (key == nullptr) return Error::refused("signature by an unknown key");
  // The claim is checked now, before hashing, but is trusted only once finish_package_signature
  // has verified the global signature over it.
  PELLARK_TRY_ASSIGN(std::optional<ReleaseKeysClaim> claim,
                     parse_release_keys_claim(signature.trusted_comment));
  PELLARK_TRY(check_release_keys_claim(*keys, claim));
  PELLARK_TRY_ASSIGN(ProviderDigest digest, start_blake2b512());
  // `*key` is copied into the check, since `keys` is destroyed when this function returns.
  return std::optional<SignatureCheck>(
      SignatureCheck{*key, std::move(signature), std::move(digest)});
}

Status finish_package_signature(SignatureCheck& check) {
  Blake2b512Digest digest{};
  PELLARK_TRY(check.file_digest.finish(digest));
  return verify_package_signature(check.key, check.signature, digest);
}

}  // namespace pellark
