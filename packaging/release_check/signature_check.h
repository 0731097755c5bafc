// The release check's signature lines: the installation's release keys, the signature's shape
// and key, and whether both of its Ed25519 signatures verify, judged by the updater's own code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "checks.h"
#include "src/signature.h"

namespace pellark::release_check {

struct InstalledKeys {
  bool present = false;  // the installation has a keys file, usable or not
  std::vector<ReleaseKey> keys;
};

// From the installed AppImage's image or, for a manifest file, from beside it. Prints a
// "release keys" line when there is a keys file or a signature to check; nullopt when the keys
// file exists but is unusable (the updater then refuses every package).
std::optional<InstalledKeys> check_release_keys(const std::string& installed, bool signature_given,
                                                Report& report);

// The "signature" line: shape and key id, before the package is read. Returns the signature and
// its key when both are in order.
std::optional<std::pair<ReleaseKey, PackageSignature>> check_signature_shape(
    const InstalledKeys& keys, const std::optional<std::string>& signature_file, Report& report);

// The "signed by" line: both signatures over the package file's BLAKE2b-512 digest.
void check_signature_verifies(const ReleaseKey& key, const PackageSignature& signature,
                              const std::string& package, Report& report);

}  // namespace pellark::release_check
