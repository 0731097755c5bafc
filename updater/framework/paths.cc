// Path joining, the text form of paths and the parent rules.
#include "paths.h"

#include <vector>

#include "utf8.h"

namespace pellark {

std::string join_path(std::string_view base, std::string_view component) {
  if (!component.empty() && component.front() == '/') return std::string(component);
  if (base.empty()) return std::string(component);
  std::string out(base);
  // base is non-empty here, so back() is safe, and no slashes are collapsed: ("a//", "b") gives
  // "a//b" and ("a", "b") gives "a/b".
  if (out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

std::string path_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    size_t n = utf8_sequence(bytes, i, &bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // These three bytes are U+FFFD in UTF-8; bad is at least 1, so i always advances and the
      // loop ends.
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

Result<std::string> component_parent(const std::string& path) {
  // Component spans; repeated slashes and "." (except a leading one) are not components.
  struct Span {
    size_t begin, end;
  };
  std::vector<Span> parts;
  const bool rooted = !path.empty() && path.front() == '/';
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + i, end - i);
    // Example "./a/.": the leading "." is kept, "a" is kept and the trailing "." is dropped, so
    // the parent is ".".
    if (part != "." || (i == 0 && !rooted)) parts.push_back({i, end});
    i = end;
  }
  if (parts.empty()) return Error::refused("no parent");
  parts.pop_back();
  // The parent ends where the kept component before the last one ends, so trailing slashes go with
  // it: "/a//b/" gives "/a".
  if (!parts.empty()) return path.substr(0, parts.back().end);
  return std::string(rooted ? "/" : "");
}

Result<std::string> directory_of(const std::string& path) {
  PELLARK_TRY_ASSIGN(std::string parent, component_parent(path));
  return parent.empty() ? std::string(".") : parent;
}

std::string parent_or_empty(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // Skips the slashes before the last component: "a//b" gives "a"; when only slashes come before
  // it, as in "//b", the parent is the root.
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

std::string parent_or_dot(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // Nothing before the last slash is trimmed: "a//b" gives "a/".
  return path.substr(0, slash);
}

}  // namespace pellark
