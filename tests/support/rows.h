// Tables of test rows as TEST_P parameters: a row type with a `name` member is listed by that name.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace pellark::testing {

// Test listings name a table's row, not its bytes. Bring it into the rows' namespace with a
// using-declaration, where argument-dependent lookup finds it.
template <class Row>
requires requires(const Row& row) {
  row.name;
}
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

// The row's name as a test name: anything but letters and digits becomes '_'.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (char c : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace pellark::testing
