// The reasons refusals carry, named once for the code that refuses and for the tests that check
// which refusal it was. For tests and debugging only; no caller ever sees them.
#pragma once

namespace pellark::reason {

// The staging directory, the install lock, the install's places.
inline constexpr char kUnsafeDirectory[] = "unsafe directory";
inline constexpr char kUnsafeLockFile[] = "unsafe lock file";
inline constexpr char kNotARegularFile[] = "not a regular file";
inline constexpr char kAppImageReplaced[] = "AppImage replaced during the install";

// The package descriptor of a request, and the downloaded file.
inline constexpr char kMissingPath[] = "missing path";
inline constexpr char kInvalidSize[] = "invalid size";
inline constexpr char kMissingDigest[] = "missing digest";
inline constexpr char kMalformedDigest[] = "malformed digest";
inline constexpr char kLengthOrKindMismatch[] = "length or kind mismatch";
inline constexpr char kDigestMismatch[] = "digest mismatch";
// A package rebuilt from a delta: the delta member, the delta file, the installed AppImage it
// was made against, its frame as declared, and what decoding it gives.
inline constexpr char kMalformedDelta[] = "malformed delta";
inline constexpr char kDeltaMismatch[] = "delta length or digest mismatch";
inline constexpr char kBaseMismatch[] = "base length or digest mismatch";
inline constexpr char kDeltaFrameRefused[] = "delta frame refused";
inline constexpr char kDeltaCorrupt[] = "delta corrupt";

// The installation and its manifest.
inline constexpr char kNoUpdater[] = "no updater";
inline constexpr char kMissingId[] = "missing id";
inline constexpr char kMissingVersion[] = "missing version";

// The identity rule, one reason per condition in the order an install tests them.
inline constexpr char kIdentityId[] = "identity mismatch: id";
inline constexpr char kIdentityNotNewer[] = "identity mismatch: not newer";
inline constexpr char kIdentityDisplayVersion[] = "identity mismatch: display version";
inline constexpr char kIdentityOs[] = "identity mismatch: os";
inline constexpr char kIdentityArchitecture[] = "identity mismatch: architecture";

}  // namespace pellark::reason
