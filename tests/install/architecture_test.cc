// An installation takes only a package of its own machine architecture: through the library's
// "install" request, an x64 installation refuses the arm64 package of a newer version and an
// arm64 installation the x64 one, and neither leaves anything behind.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/file_checks.h"
#include "support/installed_layout.h"
#include "support/manifest_xml.h"
#include "support/release_package.h"
#include "support/rows.h"

namespace pellark::testing {
namespace {

struct ArchitectureRow {
  const char* name;
  const char* installed;  // the installed manifest's machineArchitecture
  const char* package;    // the newer package's
};
const ArchitectureRow kArchitectureRows[] = {
    {"x64 installation, arm64 package", "x64", "arm64"},
    {"arm64 installation, x64 package", "arm64", "x64"},
};
class OtherArchitecture : public ::testing::TestWithParam<ArchitectureRow> {};

TEST_P(OtherArchitecture, IsRefusedAndLeavesNothingBehind) {
  const ArchitectureRow& row = GetParam();
  InstalledLayout layout("com.pellark.App", "1.0.0", "linux", row.installed);
  const std::string installed = read_file(layout.appimage_path());
  const std::string path =
      layout.root() + "/Pellark-1.1.0-" + std::string(row.package) + "-full.nupkg";
  write_package(path, {{"Pellark.nuspec",
                        write_manifest_xml("com.pellark.App", "1.1.0", "linux", row.package)},
                       {"Pellark.AppImage", read_file("/bin/true")}});
  const PackageFile package = describe_package(path);

  HostRun run = layout.call({package_request("install", package, "1.1.0")});

  EXPECT_TRUE(run.exited_with(0)) << run.err;
  EXPECT_EQ(run.out_lines(), std::vector<std::string>{kFailure});
  EXPECT_EQ(read_file(layout.appimage_path()), installed);
  // Beside the AppImage only the staging directory, which holds only the lock.
  EXPECT_EQ(names_in(layout.apps_dir()),
            (std::set<std::string>{"Pellark.AppImage", ".pellark-updates"}));
  EXPECT_EQ(names_in(layout.staging_dir()), std::set<std::string>{"pellark-install.lock"});
  EXPECT_EQ(describe_package(path).sha256, package.sha256);
}
INSTANTIATE_TEST_SUITE_P(Rows, OtherArchitecture, ::testing::ValuesIn(kArchitectureRows),
                         row_name<ArchitectureRow>);

}  // namespace
}  // namespace pellark::testing
