// The one throw-away directory of the tests: made by mkdtemp under the temporary directory and
// removed with everything in it when the object goes. TempDirTest is the fixture form.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellark::testing {

class TempDir {
 public:
  // `prefix` names the directory, so a leftover tells which tests made it.
  explicit TempDir(std::string_view prefix = "pellark-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Tests may leave directories without write or search permission behind.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        (void)::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// A fixture with one fresh directory per test.
class TempDirTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return dir_ / name; }
  TempDir dir_;
};

}  // namespace pellark::testing
