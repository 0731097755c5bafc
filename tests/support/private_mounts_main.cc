// pellark-private-mounts COMMAND [ARG...]: runs COMMAND in a mount namespace of its own whose
// mounts never propagate back, also inside a chroot (where unshare(1) cannot make "/" private).
// For the tests that are scripts or start other programs there.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/private_mounts.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pellark-private-mounts COMMAND [ARG...]\n");
    return 125;
  }
  bool forbidden = false;
  std::string failure = pellark::testing::enter_private_mount_namespace(forbidden);
  if (!failure.empty()) {
    std::fprintf(stderr, "pellark-private-mounts: %s\n", failure.c_str());
    return forbidden ? 77 : 125;
  }
  ::execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
