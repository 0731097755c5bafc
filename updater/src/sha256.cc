// SHA-256 through the provider interface of a private OpenSSL library context (see
// provider_digest.cc for why not through EVP).
#include "sha256.h"

#include <span>

#include "framework/read_blocks.h"

namespace pellark {

// "SHA2-256" is the provider's name for SHA-256, and 32 is its output size, which
// ProviderDigest::finish later demands of the buffer it is given.
Result<Sha256> Sha256::start() {
  PELLARK_TRY_ASSIGN(ProviderDigest digest, ProviderDigest::start("SHA2-256", 32));
  return Sha256(std::move(digest));
}

Result<Sha256::Digest> Sha256::finish() {
  Digest digest{};
  PELLARK_TRY(digest_.finish(digest));
  return digest;
}

// Each block goes first to the SHA-256 and then to `also`; a failing update of either ends the
// pass with that error.
Result<Sha256::Digest> sha256_of(int fd, ProviderDigest* also) {
  PELLARK_TRY_ASSIGN(Sha256 hash, Sha256::start());
  PELLARK_TRY(
      read_blocks(fd, "read for SHA-256", [&](std::span<const unsigned char> block) -> Status {
        PELLARK_TRY(hash.update(block.data(), block.size()));
        return also != nullptr ? also->update(block.data(), block.size()) : ok();
      }));
  return hash.finish();
}

std::string digest_hex(const Sha256::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    // High nibble first, so the byte 0xA5 becomes "a5" and 32 bytes give 64 characters.
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

}  // namespace pellark
