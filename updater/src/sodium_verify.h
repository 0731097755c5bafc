// Ed25519 signature verification by libsodium, linked into the library from its static archive
// with its symbols hidden: a host that loads a libsodium of its own keeps its copy untouched.
// libsodium reads no configuration file and opens nothing to verify.
#pragma once

#include <span>

#include "framework/error.h"

namespace pellark {

// Success when `signature` is `public_key`'s signature of `message`, as minisign decides it: the
// key and the signature's R must be canonical encodings of points outside the eight of small
// order, and the scalar S must be below the group order. Without those refusals a key of small
// order (a corrupted keys file) would accept a forged signature of any message.
Status ed25519_verify(std::span<const unsigned char, 32> public_key,
                      std::span<const unsigned char, 64> signature,
                      std::span<const unsigned char> message);

}  // namespace pellark
