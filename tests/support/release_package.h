// Release packages and request texts for tests that drive the channel through a real process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pellark::testing {

// A ZIP archive at `path` with these (name, content) entries in this order, DEFLATE-compressed.
void write_package(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& entries);

struct PackageFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

PackageFile describe_package(const std::string& path);

// {"method":…,"path":…,"release":{"artifact":{…}[,"displayVersion":…]}}
std::string package_request(const std::string& method, const PackageFile& package,
                            const std::string& display_version = "");

// `request` with release.delta describing `delta`, made against the installed AppImage `base`.
std::string with_delta(const std::string& request, const PackageFile& delta,
                       const PackageFile& base);

// A keys file and a signature file that a verifier without the small-order refusals takes for a
// good signature of any file: the key is the identity point, and both signatures are R =
// identity, S = 0. The key id is 0x0123456789ABCDEF.
struct IdentityKeyForgery {
  std::string keys;
  std::string signature;
};
IdentityKeyForgery identity_key_forgery(const std::string& trusted_comment);
inline constexpr const char kForgedKeyId[] = "123456789ABCDEF";

}  // namespace pellark::testing
