// Measures one package rebuild from a delta, by the updater's own code:
//   bench_delta DELTA BASE PACKAGE_LENGTH PACKAGE_SHA256 OUTPUT
// prints "<nanoseconds>\t<peak growth of private (anonymous) memory in KiB>". The installed
// AppImage and the output are mapped files, whose pages are the page cache's, not the
// process's; so the private figure is sampled from RssAnon while the rebuild runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_common.h"
#include "src/delta.h"
#include "src/sha256.h"

namespace {

std::string sha256_hex(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto digest = pellark::sha256_of(fd);
  ::close(fd);
  return digest ? pellark::digest_hex(*digest) : std::string();
}

uint64_t size_of(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::has_arguments(argc, argv, 5, "DELTA BASE PACKAGE_LENGTH PACKAGE_SHA256 OUTPUT")) {
    return 2;
  }
  pellark::DeltaDescriptor delta{argv[1], size_of(argv[1]), sha256_hex(argv[1]), size_of(argv[2]),
                                 sha256_hex(argv[2])};
  pellark::PackageDescriptor package{argv[5], std::strtoull(argv[3], nullptr, 10), argv[4]};

  long before = bench::status_kib("RssAnon");
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      long now = bench::status_kib("RssAnon");
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  auto start = std::chrono::steady_clock::now();
  pellark::Status rebuilt = pellark::rebuild_package(delta, package, argv[2]);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  done.store(true);
  sampler.join();
  if (!rebuilt) {
    std::fprintf(stderr, "bench_delta: the rebuild failed: %s\n", rebuilt.error().reason);
    return 1;
  }
  std::printf("%lld\t%ld\n", static_cast<long long>(ns), peak.load() - before);
  return 0;
}
