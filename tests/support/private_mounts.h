// The one way a test gets a mount namespace of its own, also inside a chroot, where "/" is no
// mount's root and so cannot be made private directly.
#pragma once

#include <string>

namespace pellark::testing {

// Mounts made here must never reach the machine's own mount table: the first call moves the
// process into a mount namespace of its own whose mounts do not propagate back; later calls
// answer as the first did. When the process dies, the namespace and its mounts go with it.
// Returns empty on success, else why not; `forbidden` tells whether the environment simply
// does not allow it (no privilege), so that a test can skip rather than fail.
std::string enter_private_mount_namespace(bool& forbidden);

// The program that runs a command in such a namespace: `PROGRAM COMMAND [ARG...]`. It exits 77
// where the namespace is forbidden and 125 where it failed, saying why on standard error.
const char* private_mounts_program();

}  // namespace pellark::testing
