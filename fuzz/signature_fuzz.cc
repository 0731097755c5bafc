// minisign keys files and signatures: either parser refuses with a plain failure or gives values
// that, written out again in minisign's form, parse to the same values. Input: a keys file, a NUL,
// a signature (without a NUL the whole input is tried as both). When the signature's key is in
// the keys file, both Ed25519 signatures are checked against the digest of "hello\n" (the seeds
// hold a real key and signature of it), so verification sees any key and signature bytes. The
// signature's trusted comment goes through the reader of the release's keys.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "src/signature.h"

using pellark::fuzz::require;

namespace {

std::string base64(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

template <size_t N>
std::string tagged(const char* tag, const pellark::KeyId& id,
                   const std::array<unsigned char, N>& rest) {
  std::string raw(tag, 2);
  raw.append(id.begin(), id.end());
  raw.append(rest.begin(), rest.end());
  return base64(std::span(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
}

std::string keys_text(const std::vector<pellark::ReleaseKey>& keys) {
  std::string text;
  for (const auto& key : keys) {
    text += "untrusted comment: " + key.comment + "\n";
    text += tagged("Ed", key.id, key.public_key) + "\n";
  }
  return text;
}

std::string signature_text(const pellark::PackageSignature& s) {
  return "untrusted comment: signature\n" + tagged("ED", s.key_id, s.signature) +
         "\ntrusted comment: " + s.trusted_comment + "\n" + base64(s.global_signature) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string_view keys_part = cut == std::string_view::npos ? input : input.substr(0, cut);
  std::string_view signature_part = cut == std::string_view::npos ? input : input.substr(cut + 1);

  auto keys = pellark::parse_release_keys(keys_part);
  if (!keys) {
    require(keys.error().kind == pellark::ErrorKind::Refused, "keys failure kind");
  } else {
    require(!keys->empty(), "a usable keys file holds a key");
    auto again = pellark::parse_release_keys(keys_text(*keys));
    require(again.has_value() && again->size() == keys->size(), "keys round-trip");
    for (size_t i = 0; i < keys->size(); ++i) {
      require((*again)[i].id == (*keys)[i].id, "key id round-trips");
      require((*again)[i].public_key == (*keys)[i].public_key, "key round-trips");
      require((*again)[i].comment == (*keys)[i].comment, "comment round-trips");
      for (size_t j = 0; j < i; ++j) require((*keys)[j].id != (*keys)[i].id, "key ids distinct");
    }
  }

  auto signature = pellark::parse_package_signature(signature_part);
  if (!signature) {
    require(signature.error().kind == pellark::ErrorKind::Refused, "signature failure kind");
    return 0;
  }
  auto again = pellark::parse_package_signature(signature_text(*signature));
  require(again.has_value(), "signature round-trips");
  require(again->key_id == signature->key_id && again->signature == signature->signature &&
              again->trusted_comment == signature->trusted_comment &&
              again->global_signature == signature->global_signature,
          "signature values round-trip");

  // The trusted comment's account of the release's keys: refused plainly, or read back the same
  // from the members pack-release would write.
  auto claim = pellark::parse_release_keys_claim(signature->trusted_comment);
  if (!claim) {
    require(claim.error().kind == pellark::ErrorKind::Refused, "claim failure kind");
  } else if (*claim) {
    std::string written = "keys:";
    for (size_t i = 0; i < (*claim)->keys.size(); ++i)
      written += (i ? "," : "") + pellark::key_id_text((*claim)->keys[i]);
    if ((*claim)->drops_keys) written += "\tdrop-keys:yes";
    auto read = pellark::parse_release_keys_claim(written);
    require(read && *read && (*read)->keys == (*claim)->keys &&
                (*read)->drops_keys == (*claim)->drops_keys,
            "claim round-trips");
  }

  if (!keys) return 0;
  const pellark::ReleaseKey* key = pellark::find_release_key(*keys, signature->key_id);
  if (key == nullptr) return 0;
  auto digest = pellark::start_blake2b512();
  require(digest.has_value(), "BLAKE2b-512 available");
  const std::string message = "hello\n";
  require(digest->update(reinterpret_cast<const unsigned char*>(message.data()), message.size())
              .has_value(),
          "BLAKE2b-512 update");
  pellark::Blake2b512Digest file_digest{};
  require(digest->finish(file_digest).has_value(), "BLAKE2b-512 final");
  auto verified = pellark::verify_package_signature(*key, *signature, file_digest);
  if (!verified)
    require(verified.error().kind == pellark::ErrorKind::Refused, "verify failure kind");
  return 0;
}
