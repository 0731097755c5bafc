// parse_manifest throughput on one manifest text, and, as the in-run reference, a bare expat
// pass over the same bytes (no handlers): the tokenising floor any manifest reader pays.
// Usage: bench_manifest MANIFEST_FILE SECONDS
// Prints "<parses per second> <bare expat passes per second>", each the best of five alternating
// rounds of SECONDS / 5, so that a busy machine slows both alike rather than one of them.
#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_common.h"
#include "framework/manifest.h"

int main(int argc, char** argv) {
  if (!bench::has_arguments(argc, argv, 2, "MANIFEST_FILE SECONDS")) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const double seconds = std::atof(argv[2]);
  if (text.empty() || seconds <= 0) return 2;

  // The text must be one the parser accepts, or the figure would time the failure path.
  auto first = pellark::parse_manifest(text);
  if (!first || first->id.empty()) {
    std::fprintf(stderr, "bench_manifest: the manifest does not parse\n");
    return 1;
  }

  bool failed = false;
  double ours = 0, reference = 0;
  for (int round = 0; round < 5; ++round) {
    ours = std::max(ours, bench::calls_per_second(seconds / 5, 256, [&] {
                      auto m = pellark::parse_manifest(text);
                      if (!m) failed = true;
                    }));
    reference =
        std::max(reference, bench::calls_per_second(seconds / 5, 256, [&] {
                   XML_Parser p = XML_ParserCreate(nullptr);
                   if (p == nullptr ||
                       XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
                     failed = true;
                   if (p != nullptr) XML_ParserFree(p);
                 }));
  }
  if (failed) {
    std::fprintf(stderr, "bench_manifest: a parse failed\n");
    return 1;
  }
  std::printf("%.0f %.0f\n", ours, reference);
  return 0;
}
