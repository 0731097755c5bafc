"""packaging/make-appimage: what the image carries for desktops and integration tools (the desktop
entry, the icon, .DirIcon, usr/share/ and the AppStream metainfo, each accepted by its validator),
the libraries a stock desktop lacks, and the refusal of a bundle above the platform floor."""

import configparser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SOURCE_DIR = os.environ["PELLARK_SOURCE_DIR"]
BINARY_DIR = os.environ["PELLARK_BINARY_DIR"]
NEWER_GLIBC = os.environ["PELLARK_NEWER_GLIBC"]
MAKE_APPIMAGE = os.path.join(SOURCE_DIR, "packaging", "make-appimage")
# This build tree's runtime: the tool's default is the one in build/, which a sanitizer tree lacks.
RUNTIME = os.path.join(BINARY_DIR, "pellark-appimage-runtime")
ICON = os.path.join(SOURCE_DIR, "runner", "pellark.png")
sys.path.insert(0, os.path.join(SOURCE_DIR, "packaging"))
import pellark_appimage  # noqa: E402


def application_id():
    with open(os.path.join(SOURCE_DIR, "runner", "CMakeLists.txt")) as f:
        return re.search(r'^set\(APPLICATION_ID "([^"]+)"\)', f.read(), re.M).group(1)


def run(*args, env=None):
    return subprocess.run(list(args), capture_output=True, text=True, env=env)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class MakeAppImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("mksquashfs", "unsquashfs", "desktop-file-validate", "appstreamcli"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} is missing: run scripts/install-deps.sh")
        cls.work = tempfile.mkdtemp(prefix="pellark-make-appimage-")
        cls.bundle = os.path.join(cls.work, "bundle")
        done = run("cmake", "--install", BINARY_DIR, "--prefix", cls.bundle)
        if done.returncode != 0:
            raise RuntimeError("cmake --install: " + done.stderr)
        cls.app_id = application_id()
        cls.image = os.path.join(cls.work, "Pellark.AppImage")
        # 2025-12-12: the day the metainfo names for the release.
        cls.made = run(MAKE_APPIMAGE, "--bundle", cls.bundle, "--runtime", RUNTIME,
                       "--version", "1.2.3", "--output", cls.image,
                       env=dict(os.environ, SOURCE_DATE_EPOCH="1765540800"))
        cls.root = os.path.join(cls.work, "root")
        if cls.made.returncode == 0:
            offset = pellark_appimage.image_offset(cls.image)
            run("unsquashfs", "-q", "-n", "-o", str(offset), "-d", cls.root, cls.image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def setUp(self):
        self.assertEqual(self.made.returncode, 0, self.made.stderr)

    def in_image(self, path):
        return os.path.join(self.root, path)

    def test_root_holds_one_desktop_entry_the_icon_and_dir_icon(self):
        entries = [n for n in os.listdir(self.root) if n.endswith(".desktop")]
        self.assertEqual(entries, [self.app_id + ".desktop"])
        icon = read(ICON)
        self.assertEqual(struct.unpack(">II", icon[16:24]), (256, 256))
        for path in (self.app_id + ".png", ".DirIcon",
                     f"usr/share/icons/hicolor/256x256/apps/{self.app_id}.png"):
            with self.subTest(path=path):
                self.assertEqual(read(self.in_image(path)), icon)
        self.assertEqual(read(self.in_image(f"usr/share/applications/{self.app_id}.desktop")),
                         read(self.in_image(self.app_id + ".desktop")))

    def test_desktop_entry_names_the_application_and_validates(self):
        for path in (self.app_id + ".desktop", f"usr/share/applications/{self.app_id}.desktop"):
            with self.subTest(path=path):
                checked = run("desktop-file-validate", self.in_image(path))
                self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(self.in_image(self.app_id + ".desktop"))
        group = entry["Desktop Entry"]
        self.assertEqual(group["Type"], "Application")
        self.assertEqual(group["Name"], "Pellark")
        # Icon names the icon at the image root; the window's application id and WM class
        # match the entry's name.
        self.assertEqual(group["Icon"], self.app_id)
        self.assertTrue(os.path.isfile(self.in_image(group["Icon"] + ".png")))
        self.assertEqual(group["StartupWMClass"], self.app_id)
        self.assertIn(self.app_id.encode(), read(self.in_image("usr/bin/pellark_app")))
        self.assertTrue(group["Categories"].strip(";"))
        program = self.in_image(os.path.join("usr/bin", group["Exec"].split()[0]))
        self.assertTrue(os.access(program, os.X_OK), group["Exec"])
        self.assertEqual(group["X-AppImage-Version"], "1.2.3")

    def test_metainfo_describes_the_desktop_entry_and_validates(self):
        path = self.in_image(f"usr/share/metainfo/{self.app_id}.metainfo.xml")
        checked = run("appstreamcli", "validate", "--no-net", "--pedantic", path)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        component = ET.parse(path).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), self.app_id)
        self.assertEqual(component.findtext("launchable"), self.app_id + ".desktop")
        release = component.find("releases/release")
        self.assertEqual((release.get("version"), release.get("date")), ("1.2.3", "2025-12-12"))

    def test_bundle_carries_libzip_beside_the_updater(self):
        lib = os.path.join(self.bundle, "lib")
        self.assertTrue(os.path.isfile(os.path.join(lib, "libzip.so.4")), os.listdir(lib))
        dynamic = run("readelf", "-d", os.path.join(lib, "libpellark_updater.so")).stdout
        self.assertEqual(re.findall(r"\((RUNPATH|RPATH)\)\s+Library r\w+: \[(.*)\]", dynamic),
                         [("RUNPATH", "$ORIGIN")])
        self.assertTrue(os.path.isfile(self.in_image("usr/bin/lib/libzip.so.4")))

    def test_refuses_a_bundle_that_needs_a_newer_glibc_than_the_floor(self):
        bundle = os.path.join(self.work, "newer")
        shutil.copytree(self.bundle, bundle, symlinks=True)
        shutil.copy(NEWER_GLIBC, os.path.join(bundle, "lib", "libnewer.so"))
        output = os.path.join(self.work, "Newer.AppImage")
        refused = run(MAKE_APPIMAGE, "--bundle", bundle, "--runtime", RUNTIME, "--version", "1.2.3",
                      "--output", output)
        self.assertNotEqual(refused.returncode, 0)
        self.assertRegex(refused.stderr, r"usr/bin/lib/libnewer\.so needs GLIBC_2\.36 "
                         r"\(for arc4random\), newer than the platform floor GLIBC_2\.34")
        self.assertFalse(os.path.exists(output))
        self.assertFalse(os.path.exists(output + ".part"))


if __name__ == "__main__":
    unittest.main()
