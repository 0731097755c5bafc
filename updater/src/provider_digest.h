// Digests of OpenSSL's built-in default provider, loaded into a library context of our own, so
// neither OpenSSL's configuration nor the host's own use of OpenSSL can touch them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "framework/error.h"

namespace pellark {

class ProviderDigest {
 public:
  // A fresh computation of the algorithm whose canonical provider name is `name` (e.g.
  // "SHA2-256", "BLAKE2B-512") and whose output is `size` bytes. Fails only when the provider
  // cannot give it.
  static Result<ProviderDigest> start(std::string_view name, size_t size);

  ProviderDigest(ProviderDigest&&) noexcept;
  ProviderDigest& operator=(ProviderDigest&&) noexcept;
  ~ProviderDigest();

  Status update(const unsigned char* data, size_t size);
  // Ends the computation; `out` must be exactly the output size. Nothing may be fed afterwards.
  Status finish(std::span<unsigned char> out);

 private:
  struct State;
  explicit ProviderDigest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pellark
