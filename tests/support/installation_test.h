// The fixture of the tests that run the install in their own process: an installation laid out
// in a fresh temporary directory (support/installation_config.h), its 1.0.0 AppImage in place as
// the release this process runs, and the path the 1.1.0 package is written to. The system-call
// table is put back after each test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/unique_fd.h"
#include "src/install.h"
#include "src/sys_ops.h"
#include "support/appimage_stand_in.h"
#include "support/files.h"
#include "support/installation_config.h"
#include "support/manifest_xml.h"
#include "support/temp_dir.h"

namespace pellark::testing {

class InstallationTest : public ::testing::Test {
 public:
  // `temp_prefix` names the test's directory, so a leftover one says which tests left it.
  explicit InstallationTest(const char* temp_prefix) : temp_prefix_(temp_prefix) {}

  void SetUp() override {
    temp_.emplace(temp_prefix_);
    root_ = temp_->path();
    config_ = lay_out_installation(root_);
    write_file(config_.appimage_path, kOldAppImage, 0755);
    running_ = file_at(config_.appimage_path);
    write_file(config_.manifest_path, write_manifest_xml("com.pellark.App", "1.0.0"));
    package_path_ = root_ + "/Pellark-1.1.0-full.nupkg";
  }
  void TearDown() override {
    sys_ops() = real_sys_ops();
    temp_.reset();
  }

  // Installs the package at package_path_ as the process started from the old AppImage does.
  Status install(const std::string& display_version = "1.1.0") {
    UniqueFd fd(::open(package_path_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    return install_release(config_, std::move(fd), display_version, running_);
  }
  std::string work_root() const { return config_.staging_dir + "/VelopackTemp"; }

  std::optional<TempDir> temp_;
  std::string root_;
  InstallationConfig config_;
  std::string package_path_;
  std::optional<FileId> running_;  // the release this process runs: the AppImage at SetUp

 private:
  const char* temp_prefix_;
};

}  // namespace pellark::testing
