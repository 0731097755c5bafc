// The response serialiser against nlohmann's own dump() on the answers the channel sends (the
// identity answer and the empty "prepare" answer), one core, best of five alternating rounds.
// Usage: bench_response SECONDS
// Prints "<ns per identity answer, ours> <ns, dump()> <ns per empty answer, ours> <ns, dump()>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "src/json_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Runs body until `seconds` have passed; returns nanoseconds per call.
template <class F>
double ns_per_call(double seconds, F&& body) {
  long calls = 0;
  const auto start = Clock::now();
  const auto limit = start + std::chrono::duration<double>(seconds);
  auto now = start;
  do {
    for (int i = 0; i < 256; ++i) body();
    calls += 256;
    now = Clock::now();
  } while (now < limit);
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc == 2 ? std::atof(argv[1]) : 0;
  if (seconds <= 0) return 2;
  json identity = json::object();
  identity["result"] = {{"install", true},
                        {"packageId", "com.pellark.App"},
                        {"version", "1.4.2-beta.3+build.2024.11"}};
  json prepared = json::object();
  prepared["result"] = json::object();

  size_t sink = 0;
  for (const json* answer : {&identity, &prepared}) {
    // Both must write the same text, or the comparison means nothing.
    if (pellark::serialise_json(*answer) != answer->dump()) {
      std::fprintf(stderr, "bench_response: the two texts differ\n");
      return 1;
    }
    double ours = 1e18, reference = 1e18;
    for (int round = 0; round < 5; ++round) {
      ours = std::min(ours, ns_per_call(seconds / 10,
                                        [&] { sink += pellark::serialise_json(*answer).size(); }));
      reference =
          std::min(reference, ns_per_call(seconds / 10, [&] { sink += answer->dump().size(); }));
    }
    std::printf("%.0f %.0f ", ours, reference);
  }
  std::printf("\n");
  return sink == 0;
}
