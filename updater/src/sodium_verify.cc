#include "sodium_verify.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace pellark {

namespace {

// Verification takes no random bytes, but libsodium's own source would: when getrandom fails
// (seccomp, an old kernel) it opens /dev/urandom without close-on-exec, keeps it open (as
// descriptor 0 when standard input is closed) and aborts the process when nothing works. This
// source gives zeros; sodium_init fills its guard-page canary with them, which nothing we call
// relies on.
const char* no_random_name() {
  return "pellark-none";
}
uint32_t no_random() {
  return 0;
}
void no_stir() {}
uint32_t no_uniform(uint32_t) {
  return 0;
}
void no_buf(void* buf, size_t size) {
  std::memset(buf, 0, size);
}
randombytes_implementation no_random_source = {no_random_name, no_random, no_stir,
                                               no_uniform,     no_buf,    nullptr};

// Once per process, before the first verification: the random source has to be in place before
// sodium_init, which reads it.
void start_sodium() {
  static const bool started = [] {
    if (randombytes_set_implementation(&no_random_source) != 0 || sodium_init() < 0)
      internal_fault("libsodium did not start");
    return true;
  }();
  (void)started;
}

}  // namespace

Status ed25519_verify(std::span<const unsigned char, 32> public_key,
                      std::span<const unsigned char, 64> signature,
                      std::span<const unsigned char> message) {
  start_sodium();
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) != 0)
    return Error::refused("signature does not verify");
  return ok();
}

}  // namespace pellark
