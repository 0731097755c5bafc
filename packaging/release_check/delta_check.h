// The release check of a delta: does it rebuild the package from the base AppImage, by the very
// code an updater runs?
#pragma once

#include <string>

#include "checks.h"

namespace pellark::release_check {

struct DeltaRequest {
  std::string delta;    // the delta file
  std::string base;     // the AppImage of the release it is made against
  std::string package;  // the package it must rebuild
};

// Rebuilds the package into `work_dir` (as kPayloadCopy) and reports whether it matches.
void run_delta_check(const DeltaRequest& request, const std::string& work_dir, Report& report);

}  // namespace pellark::release_check
