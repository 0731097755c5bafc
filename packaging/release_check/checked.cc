// The library's error values in words, for this tool's output only.
#include "checked.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace pellark::release_check {

// The kind gives the leading words, Io adds strerror(code), and a non-empty reason follows in
// parentheses. The location is added only when its line is nonzero, with the file name after its
// last slash. E.g. an Io error with ENOENT, reason "open", at src/paths.cc:12 gives "I/O error: No
// such file or directory (open) [at paths.cc:12]".
std::string describe(const Error& error) {
  std::string text;
  switch (error.kind) {
    case ErrorKind::Io:
      text = std::string("I/O error: ") + std::strerror(error.code);
      break;
    case ErrorKind::Zip:
      text = "ZIP error";
      break;
    case ErrorKind::InvalidPackage:
      text = "invalid package";
      break;
    case ErrorKind::NotInstalled:
      text = "not installed";
      break;
    case ErrorKind::Semver:
      text = "not a SemVer 2.0.0 version";
      break;
    case ErrorKind::Refused:
      text = "refused";
      break;
  }
  if (error.reason && *error.reason) text += std::string(" (") + error.reason + ")";
  // Where the library made it, by file name alone, and what it was doing then.
  if (error.where.line() != 0) {
    const char* file = error.where.file_name();
    const char* slash = std::strrchr(file, '/');
    text += std::string(" [at ") + (slash ? slash + 1 : file) + ':' +
            std::to_string(error.where.line());
    for (int i = 0; i < error.context_count; ++i)
      text += std::string(", while ") + error.contexts[i];
    text += ']';
  }
  return text;
}

// Control bytes, DEL, the double quote and the backslash become \xNN, so a value cannot fake the
// closing quote; e.g. a"b gives "a\x22b". Bytes from 0x80 up pass through unchanged, and buf fits
// "\x", two digits and the NUL.
std::string in_quotes(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace pellark::release_check
