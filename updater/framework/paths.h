// Paths are byte strings: joined without normalising, shown through their UTF-8 text form.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace pellark {

// Joins without normalising: an absolute component replaces the base; an empty base yields the
// component; otherwise one '/' is inserted unless the base already ends with one.
std::string join_path(std::string_view base, std::string_view component);

// The text form of a path: UTF-8 with one U+FFFD for each maximal invalid subsequence.
std::string path_text(std::string_view bytes);

// True when the bytes hold a NUL and so cannot name a file.
inline bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// The parent of a path, three rules for three callers; none normalises beyond what it says.
// By components: repeated slashes and "." (except a leading one) are not components; the path
// up to the component before the last. "/" and "" have none, "a" has "". (directory_of's.)
Result<std::string> component_parent(const std::string& path);
// The directory that holds the entry `path` names: component_parent, and "." for a name alone
// (the working directory, which "" cannot be opened as). The AppImage's directory, for the staging
// directory beside it and for the install that replaces it, so both see the same one.
Result<std::string> directory_of(const std::string& path);
// By the last slash, for a path without trailing slashes: "" when there is none, "/" for a child
// of the root, slashes before the last component dropped. (Walking up to create directories.)
std::string parent_or_empty(const std::string& path);
// By the last slash as it stands: "." when there is none, "/" for a child of the root. (The
// extraction target's directory.)
std::string parent_or_dot(const std::string& path);

}  // namespace pellark
