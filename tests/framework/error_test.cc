// An error says where it was made and what its callers were doing as it was passed up; the
// matcher shows both when an assertion fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/error.h"
#include "support/error_matchers.h"

namespace pellark {
namespace {

using testing::HasError;

// One table row, filled in a single initializer so the factory call and __LINE__ share a source
// line; name becomes the test instance suffix and must be unique and identifier-safe.
struct MadeAt {
  const char* name;
  Error error;
  unsigned line;
};

// Each factory, called on the line recorded beside it.
const MadeAt kFactories[] = {
    {"io", Error::io(ENOENT, "open it"), __LINE__},
    {"zip", Error::zip("bad entry"), __LINE__},
    {"invalid_package", Error::invalid_package(), __LINE__},
    {"not_installed", Error::not_installed("none"), __LINE__},
    {"semver", Error::semver("1.x"), __LINE__},
    {"failure", Error::refused("refused"), __LINE__},
    {"constructor", Error(ErrorKind::Zip, 0, "direct"), __LINE__},
};

// Runs IsTheLineThatMadeIt once per kFactories row.
class ErrorOrigin : public ::testing::TestWithParam<MadeAt> {};

TEST_P(ErrorOrigin, IsTheLineThatMadeIt) {
  const MadeAt& row = GetParam();
  // The recorded origin must be the caller's line in this file, not a line inside the factory, or
  // every row would report the same place.
  EXPECT_EQ(row.error.where.line(), row.line);
  EXPECT_STREQ(row.error.where.file_name(), __FILE__);
  // A freshly made error has no context until a caller adds one.
  EXPECT_EQ(row.error.context_count, 0);
}

// Names instances after the row, e.g. Factories/ErrorOrigin.io, so a failure shows which factory
// broke.
INSTANTIATE_TEST_SUITE_P(Factories, ErrorOrigin, ::testing::ValuesIn(kFactories),
                         [](const auto& info) { return std::string(info.param.name); });

// Written by innermost before it builds the error, so later tests compare against the line that
// holds Error::io.
unsigned made_line = 0;

Status innermost() {
  // The +1 points at the return below; separating the two lines would break every made_line
  // comparison.
  made_line = __LINE__ + 1;
  return Error::io(EACCES, "open package");
}
Status passes_on() {
  // Plain propagation: the error goes up untouched, with no context added.
  PELLARK_TRY(innermost());
  return ok();
}
Result<int> hashes() {
  // The first, and so innermost, context added on the way up.
  PELLARK_TRY_WHILE(passes_on(), "hashing the package");
  return 1;
}
Result<int> validates() {
  // On success binds value; on failure appends the context and returns the error.
  PELLARK_TRY_ASSIGN_WHILE(int value, hashes(), "validating the package");
  return value;
}
// At depth 0 runs the whole chain and adds "installing"; each extra depth wraps it once more and
// adds "one level up".
Status outermost(int depth) {
  if (depth == 0) {
    PELLARK_TRY_ASSIGN_WHILE(int value, validates(), "installing");
    (void)value;
    return ok();
  }
  PELLARK_TRY_WHILE(outermost(depth - 1), "one level up");
  return ok();
}

TEST(ErrorContext, IsAddedInnermostFirstAndTheOriginStays) {
  Status status = outermost(0);
  ASSERT_THAT(status, HasError(ErrorKind::Io, EACCES));
  const Error& error = status.error();
  EXPECT_EQ(error.where.line(), made_line);
  EXPECT_STREQ(error.reason, "open package");
  // Three contexts come from hashes, validates and outermost(0), in that order; the origin stays
  // innermost's line.
  ASSERT_EQ(error.context_count, 3);
  EXPECT_STREQ(error.contexts[0], "hashing the package");
  EXPECT_STREQ(error.contexts[1], "validating the package");
  EXPECT_STREQ(error.contexts[2], "installing");
  EXPECT_EQ(error.contexts_dropped, 0);
}

// outermost(3) offers six contexts; a dropped count of 2 with "one level up" in the last slot
// holds only if the first four are kept and later ones are merely counted.
TEST(ErrorContext, BeyondTheFixedRoomIsCountedNotStored) {
  Status status = outermost(3);
  ASSERT_FALSE(status);
  const Error& error = status.error();
  ASSERT_EQ(error.context_count, Error::kMaxContexts);
  EXPECT_STREQ(error.contexts[Error::kMaxContexts - 1], "one level up");
  EXPECT_EQ(error.contexts_dropped, 2);
}

TEST(ErrorContext, PlainPropagationAddsNone) {
  Status status = passes_on();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().context_count, 0);
  EXPECT_EQ(status.error().where.line(), made_line);
}

TEST(ErrorMatcher, AFailedMatchShowsOriginAndContexts) {
  Status status = outermost(0);
  ::testing::StringMatchResultListener listener;
  // The error is Io, so a Zip matcher fails and writes its explanation into the listener.
  EXPECT_FALSE(::testing::ExplainMatchResult(HasError(ErrorKind::Zip), status, &listener));
  const std::string origin = std::string(__FILE__) + ':' + std::to_string(made_line);
  EXPECT_THAT(listener.str(), ::testing::HasSubstr("made at " + origin));
  // Contexts appear innermost first, each prefixed with ", while ".
  EXPECT_THAT(listener.str(), ::testing::HasSubstr(", while hashing the package, while validating "
                                                   "the package, while installing"));
}

}  // namespace
}  // namespace pellark
