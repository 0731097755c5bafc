// What every bench program shares: the check of its arguments, a timed loop over a call, and a
// field of /proc/self/status.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// True when the program was given its `count` arguments; otherwise prints its usage line.
inline bool has_arguments(int argc, char** argv, int count, const char* usage) {
  if (argc == count + 1) return true;
  std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
  return false;
}

// Calls body in batches of `batch` until `seconds` have passed; returns calls per second. The
// clock is read once a batch, so that a fast body is not timed with the clock's own cost.
template <class F>
double calls_per_second(double seconds, int batch, F&& body) {
  using Clock = std::chrono::steady_clock;
  long calls = 0;
  const auto start = Clock::now();
  const auto limit = start + std::chrono::duration<double>(seconds);
  auto now = start;
  do {
    for (int i = 0; i < batch; ++i) body();
    calls += batch;
    now = Clock::now();
  } while (now < limit);
  return static_cast<double>(calls) / std::chrono::duration<double>(now - start).count();
}

// A kB field of /proc/self/status (VmRSS, VmHWM, RssAnon, ...), or -1.
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

}  // namespace bench
