/*
 * Table tests for the path helpers and the UTF-8 check. Each test walks rows of inputs and
 * expected outputs, and SCOPED_TRACE names the input of the row that fails. Parent lookups return
 * a Result, and a row with no expected parent expects an error. The last-slash helpers return
 * plain strings. path_text and is_valid_utf8 are checked against the same rows so the two agree.
 */
#include "framework/paths.h"
#include "framework/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pellark {
namespace {

// An absolute component replaces the base. A base already ending in a slash gets no extra slash,
// so "a" plus "" gives "a/". "." and ".." and doubled slashes are kept as written, not normalised.
TEST(JoinPath, Rules) {
  struct Case {
    const char* base;
    const char* component;
    const char* joined;
  } cases[] = {
      {"/a", "b", "/a/b"},  {"/a/", "b", "/a/b"}, {"/a//", "b", "/a//b"},
      {"", "b", "b"},       {"", "", ""},         {"/a", "/b", "/b"},
      {"", "/b", "/b"},     {"a", "", "a/"},      {"/a/./..", "../b", "/a/./../../b"},
      {"/", "usr", "/usr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.component);
    EXPECT_EQ(join_path(c.base, c.component), c.joined);
  }
}

// Each maximal subpart of an ill-formed sequence becomes one replacement. A truncated prefix such
// as E2 82 counts once. A lead byte whose next byte is out of range, as in C0 AF or E0 80 80,
// stands alone, so every byte there is replaced.
TEST(PathText, OneReplacementPerMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},          // truncated two-byte
      {"\xE2\x82", fffd},      // truncated three-byte: one subpart
      {"\xF0\x9F\x98", fffd},  // truncated four-byte: one subpart
      {"\xE2\x82x", fffd + "x"},
      {"\xC0\xAF", fffd + fffd},                        // overlong lead is never valid
      {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong three-byte
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},                        // lone continuations
      {"\xF0\x9F\x98\xC3\xA9", fffd + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(path_text(c.bytes), c.text);
    // A string is valid exactly when path_text leaves it unchanged, so each row also checks
    // is_valid_utf8.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

// Trailing slashes and "." are skipped before the last component is dropped. Doubled slashes
// inside the rest are kept: "/x//y//App" gives "/x//y". A lone name has parent "" but directory
// ".".
TEST(ParentPath, Table) {
  struct Row {
    const char* path;
    const char* parent;     // nullptr: no parent
    const char* directory;  // directory_of: the parent, "." for a lone name; nullptr: none
  } rows[] = {
      {"/", nullptr, nullptr},
      {"//", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"/.", nullptr, nullptr},
      {"a", "", "."},
      {".", "", "."},
      {"/a", "/", "/"},
      {"/a/b", "/a", "/a"},
      {"/a//b", "/a", "/a"},
      {"/a/./b", "/a", "/a"},
      {"/a/b/", "/a", "/a"},
      {"/a/b/.", "/a", "/a"},
      {"a/b", "a", "a"},
      {"./a", ".", "."},
      {"../a", "..", ".."},
      {"a/..", "a", "a"},
      {"/x/y/App.AppImage", "/x/y", "/x/y"},
      {"/x//y//App", "/x//y", "/x//y"},
      {"/x/y/./App", "/x/y", "/x/y"},
      {"/x/y/App.AppImage/", "/x/y", "/x/y"},
  };
  // The AppImage's directory, for the staging directory and the install alike: a lone name is in
  // the working directory; a trailing slash or a "." does not make another parent.
  auto expect_parent = [](const Result<std::string>& parent, const char* expected) {
    if (expected == nullptr) {
      EXPECT_FALSE(parent);
    } else {
      // ASSERT returns only from the lambda, so the loop goes on, but *parent is never read from
      // an error.
      ASSERT_TRUE(parent);
      EXPECT_EQ(*parent, expected);
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    expect_parent(component_parent(row.path), row.parent);
    expect_parent(directory_of(row.path), row.directory);
  }
}

// These helpers cut at the last slash only. "/a//b" gives "/a" from parent_or_empty and "/a/" from
// parent_or_dot, and a rooted name such as "//a" gives "/".
TEST(ParentPath, LastSlashRules) {
  struct Row {
    const char* path;
    const char* or_empty;
    const char* or_dot;
  } rows[] = {
      {"a", "", "."},         {"/a", "/", "/"},  {"//a", "/", "/"}, {"/a/b", "/a", "/a"},
      {"/a//b", "/a", "/a/"}, {"a/b", "a", "a"}, {"./a", ".", "."}, {"", "", "."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(parent_or_empty(row.path), row.or_empty);
    EXPECT_EQ(parent_or_dot(row.path), row.or_dot);
  }
}

}  // namespace
}  // namespace pellark
