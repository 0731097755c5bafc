// Runnable AppImage stand-ins for the install tests: the shell stops reading at "exit 0", the rest
// is ballast.
#pragma once

#include <cstddef>
#include <random>
#include <string>

#include "support/files.h"

namespace pellark::testing {

inline const std::string kOldAppImage = "#!/bin/sh\nexit 0\n# old AppImage\n";
// A real program (the loader ignores the trailing bytes), so a started child never reads the
// file again after the test directory is gone. The marker finds the payload inside a package.
inline const std::string kNewAppImage =
    read_file("/bin/true") + "\n# new AppImage PAYLOAD-MARKER\n";

// `size` bytes, the ballast drawn from `seed`: two stand-ins of one size differ in their bytes.
inline std::string appimage_bytes(const char* tag, unsigned seed, size_t size) {
  std::string bytes = std::string("#!/bin/sh\nexit 0\n# ") + tag + "\n";
  std::mt19937 random(seed);
  bytes.reserve(size);
  while (bytes.size() < size) bytes.push_back(static_cast<char>('a' + random() % 26));
  return bytes;
}

}  // namespace pellark::testing
