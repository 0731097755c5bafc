"""packaging/make-appimage: what the image carries for desktops and integration tools (the desktop
entry, the icon, .DirIcon, usr/share/ and the AppStream metainfo, each accepted by its validator),
the libraries a stock desktop lacks, stripped objects whose debug information is kept apart, the
refusal of a bundle above the platform floor, and the machine an AppImage is made for (--arch):
runtime and bundle must be built for it."""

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
import zlib

SOURCE_DIR = os.environ["PELLARK_SOURCE_DIR"]
BINARY_DIR = os.environ["PELLARK_BINARY_DIR"]
NEWER_GLIBC = os.environ["PELLARK_NEWER_GLIBC"]
NEWER_GLIBC_SOURCE = os.path.join(SOURCE_DIR, "tests", "packaging", "newer_glibc.c")
# The arm64 tree's runtime (make arm64) and Debian's cross compiler for arm64 objects.
ARM64_RUNTIME = os.path.join(os.environ["PELLARK_ARM64_BUILD"], "pellark-appimage-runtime")
ARM64_CC = "aarch64-linux-gnu-gcc"
MAKE_APPIMAGE = os.path.join(SOURCE_DIR, "packaging", "make-appimage")
# This build tree's runtime: the tool's default is the one in build/, which a sanitizer tree lacks.
RUNTIME = os.path.join(BINARY_DIR, "pellark-appimage-runtime")
# Which the tool and these tests ask where an image starts.
RELEASE_CHECK = os.path.join(BINARY_DIR, "pellark-release-check")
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


def elf_sections(path):
    """{name: bytes} of a 64-bit little-endian ELF file's sections."""
    data = read(path)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]
    sections = {}
    for name, kind, _, _, offset, size in headers:
        label = data[names_at + name:data.index(b"\0", names_at + name)].decode()
        # SHT_NOBITS (8) occupies no bytes in the file.
        sections[label] = b"" if kind == 8 else data[offset:offset + size]
    return sections


def build_id(sections):
    # The note: name size, descriptor size, type, "GNU\0", then the id.
    note = sections[".note.gnu.build-id"]
    _, size, _ = struct.unpack_from("<III", note)
    return note[16:16 + size].hex()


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
            offset = pellark_appimage.image_offset(cls.image, RELEASE_CHECK)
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
        # No version: an integrated copy of the entry would keep it past every self-update.
        self.assertNotIn("X-AppImage-Version", group)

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

    def test_objects_ship_stripped_with_their_debug_information_apart(self):
        if os.environ.get("PELLARK_SPLIT_DEBUG") != "1":
            self.skipTest("this build keeps the symbols in its objects (PELLARK_SPLIT_DEBUG is "
                          "off, as in sanitizer builds)")
        debug_root = self.bundle + ".debug"
        rows = [(os.path.join("usr/bin", name), self.in_image(os.path.join("usr/bin", name)),
                 os.path.join(debug_root, name + ".debug"))
                for name in ("pellark_app", "lib/libpellark_updater.so",
                             "lib/libflutter_linux_gtk.so",
                             "lib/libflutter_secure_storage_linux_plugin.so",
                             "lib/liburl_launcher_linux_plugin.so")]
        rows.append(("the runtime", RUNTIME, RUNTIME + ".debug"))
        for name, shipped, debug_file in rows:
            with self.subTest(object=name):
                sections = elf_sections(shipped)
                self.assertFalse({".debug_info", ".debug_line", ".symtab"} & set(sections),
                                 sorted(sections))
                kept = elf_sections(debug_file)
                self.assertIn(".debug_info", kept)
                self.assertGreater(len(kept[".debug_line"]), 0)
                self.assertEqual(build_id(kept), build_id(sections))
                # The debug link: the file's name, padded to 4 bytes, and its CRC-32.
                link = sections[".gnu_debuglink"]
                self.assertEqual(link[:link.index(b"\0")].decode(), os.path.basename(debug_file))
                self.assertEqual(struct.unpack_from("<I", link, len(link) - 4)[0],
                                 zlib.crc32(read(debug_file)))
                if name != "the runtime":
                    identity = build_id(sections)
                    by_id = os.path.join(debug_root, ".build-id", identity[:2],
                                         identity[2:] + ".debug")
                    self.assertTrue(os.path.samefile(by_id, debug_file), by_id)
        # The image starts with that stripped runtime (bytes 8-10 carry the AppImage magic).
        runtime = read(RUNTIME)
        head = read(self.image)[:len(runtime)]
        self.assertEqual(head[:8] + head[11:], runtime[:8] + runtime[11:])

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


class Architectures(unittest.TestCase):
    """An AppImage for x64 or arm64 holds only programs of that machine and passes its floor."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pellark-make-appimage-arch-")
        cls.x64 = os.path.join(cls.work, "x64")
        done = run("cmake", "--install", BINARY_DIR, "--prefix", cls.x64)
        if done.returncode != 0:
            raise RuntimeError("cmake --install: " + done.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def arm64_bundle(self, *extra):
        """A bundle of arm64 objects: a program and any `extra` libraries (source, name)."""
        if shutil.which(ARM64_CC) is None:
            self.skipTest(f"{ARM64_CC} is not installed (scripts/install-deps.sh arm64)")
        bundle = tempfile.mkdtemp(prefix="arm64-", dir=self.work)
        os.makedirs(os.path.join(bundle, "lib"))
        program = os.path.join(self.work, "main.c")
        with open(program, "w") as f:
            f.write("int main(void) { return 0; }\n")
        built = run(ARM64_CC, program, "-o", os.path.join(bundle, "pellark_app"))
        self.assertEqual(built.returncode, 0, built.stderr)
        for source, name in extra:
            built = run(ARM64_CC, "-shared", "-fPIC", source, "-o",
                        os.path.join(bundle, "lib", name))
            self.assertEqual(built.returncode, 0, built.stderr)
        return bundle

    def arm64_runtime(self):
        if not os.path.isfile(ARM64_RUNTIME):
            self.skipTest(f"no arm64 runtime {ARM64_RUNTIME} (make arm64)")
        return ARM64_RUNTIME

    def test_an_arm64_appimage_has_the_arm64_runtime_and_manifest(self):
        output = os.path.join(self.work, "Pellark-arm64.AppImage")
        made = run(MAKE_APPIMAGE, "--bundle", self.arm64_bundle(), "--runtime",
                   self.arm64_runtime(), "--arch", "arm64", "--version", "1.2.3",
                   "--output", output)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(pellark_appimage.elf_machine(read(output)[:64]), 183)
        offset = pellark_appimage.image_offset(output, RELEASE_CHECK)
        manifest = run("unsquashfs", "-cat", "-o", str(offset), output, "usr/bin/sq.version").stdout
        self.assertIn("<machineArchitecture>arm64</machineArchitecture>", manifest)

    def test_refuses_what_is_built_for_another_machine(self):
        arm64 = self.arm64_bundle()
        rows = [
            ("x86-64 bundle as arm64", self.x64, self.arm64_runtime(), "arm64",
             r"make-appimage: usr/bin/pellark_app is built for x86-64, not AArch64\n"),
            ("arm64 bundle as x64", arm64, RUNTIME, "x64",
             r"make-appimage: usr/bin/pellark_app is built for AArch64, not x86-64\n"),
            ("x86-64 runtime for arm64", arm64, RUNTIME, "arm64",
             r"the runtime \S+ is built for x86-64, not AArch64 \(arm64\)"),
            ("arm64 runtime for x64", self.x64, self.arm64_runtime(), "x64",
             r"the runtime \S+ is built for AArch64, not x86-64 \(x64\)"),
            ("an architecture of no build tree", self.x64, RUNTIME, "riscv64",
             r"machineArchitecture 'riscv64': make-appimage makes AppImages for x64 and arm64"),
        ]
        for name, bundle, runtime, arch, reason in rows:
            with self.subTest(name):
                output = os.path.join(self.work, "Refused.AppImage")
                refused = run(MAKE_APPIMAGE, "--bundle", bundle, "--runtime", runtime, "--arch",
                              arch, "--version", "1.2.3", "--output", output)
                self.assertNotEqual(refused.returncode, 0)
                self.assertRegex(refused.stderr, reason)
                self.assertFalse(os.path.exists(output))
                self.assertFalse(os.path.exists(output + ".part"))

    def test_refuses_an_arm64_object_above_the_floor(self):
        bundle = self.arm64_bundle((NEWER_GLIBC_SOURCE, "libnewer.so"))
        output = os.path.join(self.work, "Newer-arm64.AppImage")
        refused = run(MAKE_APPIMAGE, "--bundle", bundle, "--runtime", self.arm64_runtime(),
                      "--arch", "arm64", "--version", "1.2.3", "--output", output)
        self.assertNotEqual(refused.returncode, 0)
        self.assertRegex(refused.stderr, r"usr/bin/lib/libnewer\.so needs GLIBC_2\.36 "
                         r"\(for arc4random\), newer than the platform floor GLIBC_2\.34")
        self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    unittest.main()
