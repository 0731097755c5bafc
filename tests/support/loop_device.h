// Loop devices for the tests that mount real file systems from image files. Each is attached with
// LO_FLAGS_AUTOCLEAR: it clears itself when its last user closes it, so neither a failed test nor
// a crashed one leaves it attached.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/unique_fd.h"

namespace pellark::testing {

// `what` and errno's text: the "empty on success, else why not" answer of a failed call.
inline std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

struct LoopDevice {
  UniqueFd fd;       // held open, so the device serves the image while this lives
  std::string path;  // /dev/loopN
  dev_t rdev = 0;    // its device number
};

// Attaches a free loop device to `image`, taking the next one where another test took the free
// one first. Empty on success, with *loop set; else why not.
inline std::string attach_loop_device(const std::string& image, LoopDevice* loop) {
  UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing) return errno_text("open image");
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) return errno_text("open /dev/loop-control");
  for (int attempt = 0; attempt < 20; ++attempt) {
    int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n < 0) return errno_text("LOOP_CTL_GET_FREE");
    std::string device = "/dev/loop" + std::to_string(n);
    UniqueFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return errno_text("open " + device);
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd.get(), LOOP_CONFIGURE, &config) == 0) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return errno_text("fstat " + device);
      loop->fd = std::move(fd);
      loop->path = device;
      loop->rdev = st.st_rdev;
      return "";
    }
    if (errno != EBUSY) return errno_text("LOOP_CONFIGURE");
  }
  return "no free loop device";
}

}  // namespace pellark::testing
