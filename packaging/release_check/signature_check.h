// The release check's signature lines: the installation's release keys, the signature's shape
// and key, and whether both of its Ed25519 signatures verify, judged by the updater's own code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "checked.h"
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

// The "signature" line: shape and key id, before the package is read, of the --signature file or
// the descriptor's signature. Returns the signature and its key when both are in order.
std::optional<std::pair<ReleaseKey, PackageSignature>> check_signature_shape(
    const InstalledKeys& keys, const Request& request, Report& report);

// The "signed by" line: both signatures over the package file's BLAKE2b-512 digest.
void check_signature_verifies(const ReleaseKey& key, const PackageSignature& signature,
                              const std::string& package, Report& report);

// The "signed keys" line: what the signed trusted comment says about the release's own keys,
// judged by the updater's check_release_keys_claim against the installation's keys.
void check_signed_keys(const InstalledKeys& keys, const PackageSignature& signature,
                       Report& report);

// What the request's signature, if it parses, says about the release's keys; whether or not the
// installation looks at signatures.
std::optional<ReleaseKeysClaim> signed_claim(const Request& request);

// The "AppImage keys" line for the new release's AppImage: its usr/bin/release-keys.pub must be
// usable, and hold exactly the keys `claim` names. No line when there is neither.
void check_image_keys(const std::string& appimage, const std::optional<ReleaseKeysClaim>& claim,
                      Report& report);

// The ids of the keys in the keys file at `path` (minisign's form, separated by spaces), or why
// the updater could not use it: its own parser's answer, for the release tools.
Checked<std::string> release_key_ids(const std::string& path);

}  // namespace pellark::release_check
