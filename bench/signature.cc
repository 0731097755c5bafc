// Verification of a package signature through the library (its file signature and its global
// signature), and, as the in-run reference, two bare crypto_sign_verify_detached calls on the
// same keys and bytes: the least that checking both signatures costs.
// Usage: bench_signature SECONDS
// Prints "<µs per package signature> <µs per two bare verifications>", each the best of five
// alternating rounds of SECONDS / 10, so that a busy machine slows both alike.
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_common.h"
#include "src/signature.h"

namespace {

// Runs body until `seconds` have passed; returns microseconds per call.
template <class F>
double per_call(double seconds, F&& body) {
  return 1e6 / bench::calls_per_second(seconds, 1, body);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::has_arguments(argc, argv, 1, "SECONDS")) return 2;
  const double seconds = std::atof(argv[1]);
  if (seconds <= 0) return 2;

  // A fixed key, a package digest and a trusted comment as pack-release writes them.
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), 0x42);
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  pellark::ReleaseKey key;
  if (crypto_sign_seed_keypair(key.public_key.data(), secret, seed) != 0) return 1;
  pellark::Blake2b512Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 37 + 1);
  pellark::PackageSignature signature;
  signature.trusted_comment = "id:com.pellark.App\tversion:1.1.0";
  crypto_sign_detached(signature.signature.data(), nullptr, digest.data(), digest.size(), secret);
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  const auto* global_bytes = reinterpret_cast<const unsigned char*>(global.data());
  crypto_sign_detached(signature.global_signature.data(), nullptr, global_bytes, global.size(),
                       secret);

  // Both must pass, or the figures would time a refusal.
  bool failed = !pellark::verify_package_signature(key, signature, digest);
  double ours = 1e300, reference = 1e300;
  for (int round = 0; round < 5 && !failed; ++round) {
    ours = std::min(ours, per_call(seconds / 10, [&] {
                      failed |= !pellark::verify_package_signature(key, signature, digest);
                    }));
    reference = std::min(
        reference, per_call(seconds / 10, [&] {
          failed |= crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                                digest.size(), key.public_key.data()) != 0;
          failed |= crypto_sign_verify_detached(signature.global_signature.data(), global_bytes,
                                                global.size(), key.public_key.data()) != 0;
        }));
  }
  if (failed) {
    std::fprintf(stderr, "bench_signature: a signature did not verify\n");
    return 1;
  }
  std::printf("%.3f %.3f\n", ours, reference);
  return 0;
}
