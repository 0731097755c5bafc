// Ed25519 signature verification (RFC 8032, 5.1.7). OpenSSL's own Ed25519 hashes through an EVP
// digest, whose engine lookup loads the process-wide configuration into the default context;
// this one does the curve arithmetic on OpenSSL's big numbers and takes SHA-512 from the private
// provider, so it reads no file. It handles only public values, so it need not be constant-time.
#pragma once

#include <span>

#include "framework/error.h"

namespace pellark {

// Success when `signature` is `public_key`'s signature of `message`. Refuses a public key that is
// not a point's encoding and a signature whose scalar is not reduced, as RFC 8032 does; the check
// is the cofactorless one, the same as OpenSSL's and minisign's.
Status ed25519_verify(std::span<const unsigned char, 32> public_key,
                      std::span<const unsigned char, 64> signature,
                      std::span<const unsigned char> message);

}  // namespace pellark
