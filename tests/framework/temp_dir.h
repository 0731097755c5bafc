// What the framework tests used before tests/support/ held one set of helpers; the files still
// including this move over one at a time.
#pragma once

#include <string>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pellark::testing {

inline bool exists_nofollow(const std::string& path) {
  return path_exists(path);
}

inline std::string manifest_xml(const std::string& id, const std::string& version) {
  return "<?xml version=\"1.0\"?><package><metadata><id>" + id + "</id><version>" + version +
         "</version></metadata></package>";
}

}  // namespace pellark::testing
