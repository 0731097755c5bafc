// Matchers for Result / Status values, one line per assertion:
//   EXPECT_THAT(status, IsOk());
//   EXPECT_THAT(result, HasError(ErrorKind::Io, ENOTDIR));          // kind and errno
//   EXPECT_THAT(result, HasError(ErrorKind::Refused, kReason...));  // kind and reason
//   EXPECT_THAT(result, HasError(ErrorKind::Zip));                  // kind only
// A failure names the kind, errno (with its text) and reason that were there instead, where the
// error was made and what its callers were doing.
#pragma once

#include <gmock/gmock.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "framework/error.h"

namespace pellark {

inline const char* error_kind_name(ErrorKind kind) {
  // In the order ErrorKind declares them.
  static constexpr const char* kNames[] = {"Io",           "Zip",    "InvalidPackage",
                                           "NotInstalled", "Semver", "Refused"};
  const auto index = static_cast<size_t>(kind);
  return index < std::size(kNames) ? kNames[index] : "?";
}

// gtest prints kinds and errors by these (found by argument-dependent lookup).
inline void PrintTo(ErrorKind kind, std::ostream* os) {
  *os << error_kind_name(kind);
}
inline void PrintTo(const Error& error, std::ostream* os) {
  *os << error_kind_name(error.kind);
  if (error.code != 0) *os << " errno " << error.code << " (" << std::strerror(error.code) << ")";
  if (error.reason != nullptr && *error.reason != '\0') *os << " \"" << error.reason << '"';
  if (error.where.line() != 0)
    *os << " made at " << error.where.file_name() << ':' << error.where.line();
  for (int i = 0; i < error.context_count; ++i) *os << ", while " << error.contexts[i];
  if (error.contexts_dropped != 0) *os << " (and " << int{error.contexts_dropped} << " more)";
}

namespace testing {

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) return true;
    *listener << "which failed with " << ::testing::PrintToString(result.error());
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

class HasErrorMatcher {
 public:
  HasErrorMatcher(ErrorKind kind, std::optional<int> code, const char* reason)
      : kind_(kind), code_(code), reason_(reason) {}

  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which succeeded";
      return false;
    }
    const Error& error = result.error();
    bool matches = error.kind == kind_ && (!code_ || error.code == *code_) &&
                   (reason_ == nullptr || std::strcmp(error.reason, reason_) == 0);
    if (!matches) *listener << "which failed with " << ::testing::PrintToString(error);
    return matches;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with " << error_kind_name(kind_);
    if (code_) *os << " errno " << *code_ << " (" << std::strerror(*code_) << ")";
    if (reason_ != nullptr) *os << " \"" << reason_ << '"';
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "does not ";
    DescribeTo(os);
  }

 private:
  ErrorKind kind_;
  std::optional<int> code_;
  const char* reason_;
};

inline ::testing::PolymorphicMatcher<IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(IsOkMatcher());
}
inline ::testing::PolymorphicMatcher<HasErrorMatcher> HasError(ErrorKind kind) {
  return ::testing::MakePolymorphicMatcher(HasErrorMatcher(kind, std::nullopt, nullptr));
}
inline ::testing::PolymorphicMatcher<HasErrorMatcher> HasError(ErrorKind kind, int code) {
  return ::testing::MakePolymorphicMatcher(HasErrorMatcher(kind, code, nullptr));
}
inline ::testing::PolymorphicMatcher<HasErrorMatcher> HasError(ErrorKind kind, const char* reason) {
  return ::testing::MakePolymorphicMatcher(HasErrorMatcher(kind, std::nullopt, reason));
}

}  // namespace testing
}  // namespace pellark
