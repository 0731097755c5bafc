/*
 * Tests how an installation is found from an executable path. The path is cut at its first
 * "/usr/bin/" to get a mount root. Under that root the updater and the version manifest must
 * exist, and APPIMAGE must name an existing, valid UTF-8 path. The manifest then supplies the id,
 * the version and the packages directory. Each test gets a fixture that builds a fake mount inside
 * a fresh temporary directory and sets APPIMAGE through a ScopedEnv, which is restored when the
 * fixture is destroyed. installation_from_config is tested at the end with paths given directly
 * rather than derived.
 */
#include "framework/locator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "framework/reasons.h"
#include "support/error_matchers.h"
#include "support/files.h"
#include "support/manifest_xml.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pellark {
namespace {

using testing::HasError;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Member order matters: appimage is initialized from dir, and appimage_env is destroyed first, so
// APPIMAGE is restored before the directory goes away.
class Locator : public ::testing::Test {
 protected:
  // <tmp>/<mount>/usr/bin/{UpdateNix, sq.version} and <tmp>/Pellark.AppImage.
  std::string make_mount(const std::string& mount, const std::string& id = "com.pellark.App",
                         const std::string& version = "1.2.3") {
    std::string bin = dir / (mount + "/usr/bin");
    write_file(bin + "/UpdateNix", "#!/bin/sh\n");
    write_file(bin + "/sq.version", testing::write_manifest_xml(id, version));
    // The root the locator should derive by cutting an executable path at "/usr/bin/".
    return dir / mount;
  }

  // <tmp>/Pellark.AppImage exists and APPIMAGE names it, until the test ends.
  void appimage_in_place() {
    write_file(appimage, "ELF");
    // Held in an optional so only tests that call this set APPIMAGE, while the rest leave it as it
    // is or set it themselves.
    appimage_env.emplace("APPIMAGE", appimage.c_str());
  }

  TempDir dir;
  std::string appimage = dir / "Pellark.AppImage";
  std::optional<ScopedEnv> appimage_env;
};

TEST_F(Locator, LocatesMountedAppImage) {
  std::string root = make_mount("mnt");
  appimage_in_place();
  // The executable itself is never created; only the part of its path before "/usr/bin/" is used.
  auto rec = locate_installation_from(root + "/usr/bin/pellark_app");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->config.appimage_path, appimage);
  EXPECT_EQ(rec->config.binary_dir, root + "/usr/bin");
  EXPECT_EQ(rec->config.updater_path, root + "/usr/bin/UpdateNix");
  EXPECT_EQ(rec->config.manifest_path, root + "/usr/bin/sq.version");
  // With a plain id, packages go under /var/tmp/velopack/<id>/packages; compare the absolute id in
  // ManifestDecidesPackagesDirAndErrors.
  EXPECT_EQ(rec->config.framework_packages_dir, "/var/tmp/velopack/com.pellark.App/packages");
  EXPECT_EQ(rec->manifest.id, "com.pellark.App");
  EXPECT_EQ(version_text(rec->manifest.version), "1.2.3");
}

TEST_F(Locator, FirstUsrBinDecides) {
  std::string root = make_mount("a");
  appimage_in_place();
  // The path holds "/usr/bin/" twice; cutting at the first gives root "<tmp>/a", not
  // "<tmp>/a/usr/bin/b".
  auto rec = locate_installation_from(root + "/usr/bin/b/usr/bin/app");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->config.binary_dir, root + "/usr/bin");
}

TEST_F(Locator, NeedsUsrBinWithTrailingSlash) {
  appimage_in_place();
  std::string root = make_mount("opt");
  for (std::string exe :
       {root + "/usr/bin", root + "/usr/binx/app", root + "/USR/bin/app", root + "/usrbin/app"}) {
    SCOPED_TRACE(exe);
    auto rec = locate_installation_from(exe);
    ASSERT_THAT(rec, HasError(ErrorKind::NotInstalled));
  }
}

TEST_F(Locator, EmptyMountRootIsRelativeToCurrentDirectory) {
  // Writes into "<tmp>/./usr/bin", which is "<tmp>/usr/bin".
  make_mount(".");
  appimage_in_place();
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // This path yields an empty root, so the derived paths are relative and resolve against the
  // current directory.
  auto rec = locate_installation_from("/usr/bin/pellark_app");
  // The directory is restored before any ASSERT can end the test and leave it changed.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->config.binary_dir, "usr/bin");
  EXPECT_EQ(rec->config.updater_path, "usr/bin/UpdateNix");
}

TEST_F(Locator, AppImageVariable) {
  std::string root = make_mount("mnt");
  write_file(appimage, "ELF");
  std::string exe = root + "/usr/bin/app";
  ASSERT_EQ(::symlink(appimage.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  // Relative to the current directory, where it still names the real file.
  std::string relative = std::filesystem::relative(appimage).string();
  struct Case {
    const char* what;
    std::optional<std::string> value;
    bool accepted;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"not UTF-8", dir / "Pellark\xFF.AppImage", false},
      {"missing", dir / "missing.AppImage", false},
      {"dangling link", dir / "dangling", false},
      {"link to a file", dir / "link", true},
      {"directory", dir.path(), true},
      {"relative", relative, true},
  };
  // Makes the not-UTF-8 case fail for its bytes rather than for a missing file.
  write_file(dir / "Pellark\xFF.AppImage", "ELF");  // exists, yet refused for its bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null value unsets the variable; each iteration's ScopedEnv restores it before the next
    // case.
    ScopedEnv env("APPIMAGE", c.value ? c.value->c_str() : nullptr);
    auto rec = locate_installation_from(exe);
    // Links are followed, so a dangling link counts as missing; a directory and a relative path
    // are accepted.
    ASSERT_EQ(rec.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(rec->config.appimage_path, *c.value);  // unchanged, not resolved
    } else {
      EXPECT_THAT(rec, HasError(ErrorKind::NotInstalled));
    }
  }
}

TEST_F(Locator, UpdaterCheckedBeforeAppImage) {
  std::string root = make_mount("mnt");
  std::filesystem::remove(root + "/usr/bin/UpdateNix");
  // With both the updater and APPIMAGE missing, the kNoUpdater reason shows the updater is checked
  // first.
  ScopedEnv env("APPIMAGE", nullptr);
  auto rec = locate_installation_from(root + "/usr/bin/app");
  ASSERT_THAT(rec, HasError(ErrorKind::NotInstalled, reason::kNoUpdater));
}

TEST_F(Locator, ManifestDecidesPackagesDirAndErrors) {
  appimage_in_place();
  // An id that starts with "/" is used as the packages root directly.
  std::string root = make_mount("abs", "/srv/pellark");
  auto rec = locate_installation_from(root + "/usr/bin/app");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->config.framework_packages_dir, "/srv/pellark/packages");

  // Each call adds a new mount under the same temporary directory; APPIMAGE stays set.
  root = make_mount("bad", "com.pellark.App", "1.2");
  rec = locate_installation_from(root + "/usr/bin/app");
  // Errors from reading the manifest come back with their own kind: Semver here, and
  // InvalidPackage for an empty id.
  ASSERT_THAT(rec, HasError(ErrorKind::Semver));

  root = make_mount("noid", "", "1.0.0");
  rec = locate_installation_from(root + "/usr/bin/app");
  ASSERT_THAT(rec, HasError(ErrorKind::InvalidPackage));
}

TEST_F(Locator, InvalidBytesInExecutablePathBecomeReplacement) {
  appimage_in_place();
  std::string real = make_mount("m\xFFnt");
  // Invalid bytes in the executable path are replaced with U+FFFD before paths are derived, so the
  // real 0xFF mount is not found.
  auto rec = locate_installation_from(real + "/usr/bin/app");
  // The derived paths name "m\uFFFDnt", which does not exist.
  ASSERT_THAT(rec, HasError(ErrorKind::NotInstalled));

  std::string replaced = make_mount("m\xEF\xBF\xBDnt");
  // The same invalid path now succeeds because a mount spelled with the replacement character, EF
  // BF BD in UTF-8, exists.
  rec = locate_installation_from(real + "/usr/bin/app");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->config.binary_dir, replaced + "/usr/bin");
}

TEST_F(Locator, RunningProcessIsNotAnAppImage) {
  // The fixture sets no APPIMAGE here, and the test binary's own path is expected to lack the
  // mount layout.
  auto rec = locate_installation();
  ASSERT_THAT(rec, HasError(ErrorKind::NotInstalled));
}

TEST_F(Locator, FromConfig) {
  std::string root = make_mount("mnt");
  // The AppImage and the packages directory named here do not exist, yet the config is accepted;
  // only the updater and manifest paths are checked.
  InstallationConfig config{dir / "none.AppImage",
                            root + "/usr/bin/UpdateNix",
                            dir / "nopkgs",
                            root + "/usr/bin/sq.version",
                            "unused",
                            ""};
  auto rec = installation_from_config(config);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->config.appimage_path, config.appimage_path);
  EXPECT_EQ(rec->config.updater_path, config.updater_path);
  EXPECT_EQ(rec->config.framework_packages_dir, config.framework_packages_dir);
  EXPECT_EQ(rec->config.manifest_path, config.manifest_path);
  EXPECT_EQ(rec->config.binary_dir, config.binary_dir);
  // The manifest is still read, so the id comes from the file rather than from the config.
  EXPECT_EQ(rec->manifest.id, "com.pellark.App");

  // Breaks one required path at a time through a pointer to member, so each check fails alone.
  for (std::string InstallationConfig::*field :
       {&InstallationConfig::updater_path, &InstallationConfig::manifest_path}) {
    InstallationConfig broken = config;
    broken.*field = dir / "missing";
    auto r = installation_from_config(broken);
    ASSERT_THAT(r, HasError(ErrorKind::NotInstalled));
  }
}

}  // namespace
}  // namespace pellark
