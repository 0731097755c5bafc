// SHA-256 of a stream, computed by OpenSSL's default provider in a library context of our own,
// so neither OpenSSL's configuration nor the host's own use of OpenSSL can touch it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/error.h"
#include "provider_digest.h"

namespace pellark {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  // A fresh computation; fails only when OpenSSL cannot provide SHA-256.
  static Result<Sha256> start();

  Status update(const unsigned char* data, size_t size) { return digest_.update(data, size); }
  // Ends the computation; nothing may be fed afterwards.
  Result<Digest> finish();

 private:
  explicit Sha256(ProviderDigest digest) : digest_(std::move(digest)) {}
  ProviderDigest digest_;
};

// The digest of what `fd` holds from its offset to its end, in one pass that also feeds `also`
// when given. Io when a read fails.
Result<Sha256::Digest> sha256_of(int fd, ProviderDigest* also = nullptr);

// The digest as 64 lower-case hex digits.
std::string digest_hex(const Sha256::Digest& digest);

}  // namespace pellark
