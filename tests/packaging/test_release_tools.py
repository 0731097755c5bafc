"""make-appimage and pack-release: what they refuse, and the same bytes from the same input."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")
RUNTIME = os.environ.get("PELLARK_APPIMAGE_RUNTIME", "")
# The tools ask this build tree's release check (a sanitizer tree has no build/).
RELEASE_CHECK = os.environ.get("PELLARK_RELEASE_CHECK", "")


def tool(name, *args, env=None):
    full_env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    full_env.update(env or {})
    return subprocess.run([os.path.join(PACKAGING, name), "--release-check", RELEASE_CHECK, *args],
                          capture_output=True, text=True, env=full_env, timeout=120)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ReleaseTools(unittest.TestCase):
    def setUp(self):
        if not os.access(RUNTIME, os.X_OK) or not os.access(RELEASE_CHECK, os.X_OK):
            self.skipTest("PELLARK_APPIMAGE_RUNTIME or PELLARK_RELEASE_CHECK names no built"
                          " program")
        self.tmp = tempfile.mkdtemp(prefix="pellark-packaging-test-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.bundle = self.path("bundle")
        os.makedirs(os.path.join(self.bundle, "lib"))
        shutil.copy("/bin/true", os.path.join(self.bundle, "pellark_app"))
        with open(os.path.join(self.bundle, "lib", "libnothing.so"), "wb") as f:
            f.write(b"not really a library\n")

    def path(self, *names):
        return os.path.join(self.tmp, *names)

    def make_appimage(self, output, *args, env=None):
        return tool("make-appimage", "--bundle", self.bundle, "--runtime", RUNTIME,
                    "--output", output, *args, env=env)

    def test_each_tool_says_what_it_made(self):
        keys = self.path("release-keys.pub")
        ids = ["2805EAF779A221CD", "447AB75CC6E478BD"]
        with open(keys, "w") as f:
            f.write("untrusted comment: minisign public key 2805EAF779A221CD\n"
                    "RWTNIaJ59+oFKHXx2eZeWVoPjWzUOjxGg0IDxWcNs0tlwVwJRrSC3oxG\n"
                    "RWS9eOTGXLd6RGsKqPlHgRqCbQh+TV1vsfSEXWXIC9ArlUXnh7GUbZc6\n")
        cases = [
            ("keyed", ["--release-keys", keys], f"release keys: key {ids[0]}, key {ids[1]}"),
            ("key-less", [], "no release keys (installed, it takes unsigned packages; see"
             " --release-keys)"),
        ]
        for name, args, carried in cases:
            with self.subTest(name):
                output = self.path(f"{name}.AppImage")
                made = self.make_appimage(output, "--version", "1.1.0", *args)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(made.stdout,
                                 f"make-appimage: wrote {output} ({os.path.getsize(output)} bytes,"
                                 f" sha256 {digest(output)}), version 1.1.0, {carried}\n")
                packed = tool("pack-release", "--appimage", output, "--output-dir",
                              self.path(name))
                self.assertEqual(packed.returncode, 0, packed.stderr)
                package = json.loads(packed.stdout)["path"]
                self.assertEqual(packed.stderr.splitlines(), [
                    f"pack-release: wrote {package} ({os.path.getsize(package)} bytes, sha256"
                    f" {digest(package)})",
                    f"pack-release: {self.path(name, 'releases.json')} lists it",
                    "pack-release: the release descriptor follows on standard output"])

    def test_refuses_versions_and_ids_the_updater_would_not_accept(self):
        cases = [
            (["--version", "v2.2"], "is not MAJOR.MINOR.PATCH"),
            (["--version", "1.2"], "is not MAJOR.MINOR.PATCH"),
            (["--version", "01.2.3"], "leading zero"),
            (["--version", " 2.2.0"], "whitespace around it"),
            (["--version", "0.0.0"], "missing version"),
            (["--version", "1.0.0-beta.01"], "leading zero"),
            (["--version", "1.0.0+"], "empty identifier"),
            (["--version", "1.0.0-beta_1"], "characters other than"),
            (["--version", "18446744073709551616.0.0"], "does not fit in 64 bits"),
            (["--version", "1.0.0", "--id", ""], "empty or only whitespace"),
            (["--version", "1.0.0", "--id", " \t"], "empty or only whitespace"),
            (["--version", "1.0.0", "--id", "Pell\x01ark"], "U+0001"),
            (["--version", "1.0.0", "--id", "com/pellark"], "holds '/'"),
        ]
        output = self.path("Pellark.AppImage")
        for args, reason in cases:
            with self.subTest(args=args):
                made = self.make_appimage(output, *args)
                self.assertEqual(made.returncode, 2, made.stderr)
                self.assertIn(reason, made.stderr)
                self.assertFalse(os.path.exists(output))
                packed = tool("pack-release", "--appimage", RUNTIME, "--output-dir",
                              self.path("out"), *args)
                self.assertEqual(packed.returncode, 2, packed.stderr)
                self.assertIn(reason, packed.stderr)
                self.assertEqual(os.listdir(self.path()), ["bundle"])
        # What SemVer allows passes, build metadata with leading zeros included.
        for version in ("1.2.3-beta.1+build.05", "0.0.1", "0.0.0-alpha"):
            with self.subTest(version=version):
                made = self.make_appimage(output, "--version", version, "--id", "com.pellark.App")
                self.assertEqual(made.returncode, 0, made.stderr)

    def test_the_same_input_gives_the_same_appimage(self):
        first, second, dated = self.path("1.AppImage"), self.path("2.AppImage"), self.path("3")
        self.assertEqual(self.make_appimage(first, "--version", "1.1.0").returncode, 0)
        # Other file dates and another temporary directory: the image must not notice.
        os.utime(os.path.join(self.bundle, "pellark_app"), (1234567890, 1234567890))
        time.sleep(1.1)
        self.assertEqual(self.make_appimage(second, "--version", "1.1.0").returncode, 0)
        self.assertEqual(digest(first), digest(second))

        epoch = {"SOURCE_DATE_EPOCH": "1700000000"}
        for name in (dated + "a", dated + "b"):
            self.assertEqual(self.make_appimage(name, "--version", "1.1.0", env=epoch).returncode, 0)
        self.assertEqual(digest(dated + "a"), digest(dated + "b"))
        self.assertNotEqual(digest(dated + "a"), digest(first))
        offset = subprocess.run([dated + "a", "--appimage-offset"], capture_output=True, text=True,
                                check=True, timeout=60).stdout.strip()
        listing = subprocess.run(["unsquashfs", "-o", offset, "-lln", dated + "a"],
                                 capture_output=True, text=True, check=True, timeout=60).stdout
        dates = {" ".join(line.split()[3:5]) for line in listing.splitlines()
                 if line.startswith(("-", "d", "l"))}
        self.assertEqual(dates, {time.strftime("%Y-%m-%d %H:%M", time.localtime(1700000000))})

    def test_the_same_appimage_gives_the_same_package(self):
        appimage = self.path("Pellark.AppImage")
        self.assertEqual(self.make_appimage(appimage, "--version", "1.1.0").returncode, 0)
        first = tool("pack-release", "--appimage", appimage, "--output-dir", self.path("one"))
        self.assertEqual(first.returncode, 0, first.stderr)
        os.utime(appimage, (1234567890, 1234567890))
        os.chmod(appimage, 0o700)
        second = tool("pack-release", "--appimage", appimage, "--output-dir", self.path("two"))
        self.assertEqual(second.returncode, 0, second.stderr)
        package = json.loads(first.stdout)["path"]
        self.assertEqual(digest(package), digest(json.loads(second.stdout)["path"]))
        self.assertEqual(json.loads(first.stdout)["release"], json.loads(second.stdout)["release"])
        with zipfile.ZipFile(package) as archive:
            self.assertEqual([(i.filename, i.date_time, i.external_attr >> 16)
                              for i in archive.infolist()],
                             [("Pellark.nuspec", (1980, 1, 1, 0, 0, 0), 0o100644),
                              ("Pellark.AppImage", (1980, 1, 1, 0, 0, 0), 0o100755)])

        dated = tool("pack-release", "--appimage", appimage, "--output-dir", self.path("three"),
                     env={"SOURCE_DATE_EPOCH": "1700000000"})
        self.assertEqual(dated.returncode, 0, dated.stderr)
        with zipfile.ZipFile(json.loads(dated.stdout)["path"]) as archive:
            self.assertEqual({i.date_time for i in archive.infolist()},
                             {time.gmtime(1700000000)[:6]})

    def test_an_existing_package_is_replaced_only_with_force(self):
        old, new = self.path("old.AppImage"), self.path("new.AppImage")
        self.assertEqual(self.make_appimage(old, "--version", "1.1.0").returncode, 0)
        with open(os.path.join(self.bundle, "lib", "libnothing.so"), "ab") as f:
            f.write(b"rebuilt\n")
        self.assertEqual(self.make_appimage(new, "--version", "1.1.0").returncode, 0)
        out = self.path("releases")
        first = tool("pack-release", "--appimage", old, "--output-dir", out)
        self.assertEqual(first.returncode, 0, first.stderr)
        package = json.loads(first.stdout)["path"]
        before = (digest(package), os.stat(package).st_mtime_ns)

        again = tool("pack-release", "--appimage", new, "--output-dir", out)
        self.assertEqual(again.returncode, 1)
        self.assertEqual(again.stdout, "")
        self.assertIn("--force", again.stderr)
        self.assertEqual((digest(package), os.stat(package).st_mtime_ns), before)
        self.assertEqual(sorted(os.listdir(out)), ["Pellark-1.1.0-full.nupkg", "releases.json"])

        forced = tool("pack-release", "--appimage", new, "--output-dir", out, "--force")
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.assertEqual(json.loads(forced.stdout)["path"], package)
        self.assertNotEqual(digest(package), before[0])

    def test_deltas_and_the_feed(self):
        """Each --delta-from gives a frame that rebuilds the package from that AppImage; the feed
        lists every package once, by architecture, newest first, with paths relative to it."""
        appimages = {}
        for version in ("1.0.0", "1.1.0", "1.2.0"):
            with open(os.path.join(self.bundle, "lib", "libnothing.so"), "ab") as f:
                f.write(f"changed for {version}\n".encode())
            appimages[version] = self.path(f"Pellark-{version}.AppImage")
            made = self.make_appimage(appimages[version], "--version", version)
            self.assertEqual(made.returncode, 0, made.stderr)
        out = self.path("releases")
        packed = tool("pack-release", "--appimage", appimages["1.1.0"], "--output-dir", out,
                      "--delta-from", appimages["1.0.0"])
        self.assertEqual(packed.returncode, 0, packed.stderr)
        packed = tool("pack-release", "--appimage", appimages["1.2.0"], "--output-dir", out,
                      "--delta-from", appimages["1.1.0"], "--delta-from", appimages["1.0.0"])
        self.assertEqual(packed.returncode, 0, packed.stderr)

        with open(os.path.join(out, "releases.json"), encoding="utf-8") as f:
            feed = json.load(f)
        self.assertEqual(feed["format"], 1)
        self.assertEqual([(e["version"], e["machineArchitecture"], e["path"])
                          for e in feed["releases"]],
                         [("1.2.0", "x64", "Pellark-1.2.0-full.nupkg"),
                          ("1.1.0", "x64", "Pellark-1.1.0-full.nupkg")])
        newest = feed["releases"][0]
        self.assertEqual(newest["release"], json.loads(packed.stdout)["release"])
        self.assertEqual([d["baseVersion"] for d in newest["deltas"]], ["1.1.0", "1.0.0"])
        package = os.path.join(out, newest["path"])
        for delta in newest["deltas"]:
            base = appimages[delta["baseVersion"]]
            self.assertEqual(delta["path"], f"Pellark-1.2.0-from-{delta['baseVersion']}.delta")
            frame = os.path.join(out, delta["path"])
            self.assertEqual((delta["byteLength"], delta["sha256"]),
                             (os.path.getsize(frame), digest(frame)))
            self.assertEqual((delta["baseByteLength"], delta["baseSha256"]),
                             (os.path.getsize(base), digest(base)))
            self.assertLess(delta["byteLength"], os.path.getsize(package) / 4)
            rebuilt = subprocess.run(["zstd", "-d", "-q", "-c", f"--patch-from={base}", frame],
                                     capture_output=True)
            self.assertEqual(rebuilt.returncode, 0, rebuilt.stderr)
            self.assertEqual(hashlib.sha256(rebuilt.stdout).hexdigest(), digest(package))
        self.assertEqual(sorted(os.listdir(out)),
                         ["Pellark-1.1.0-from-1.0.0.delta", "Pellark-1.1.0-full.nupkg",
                          "Pellark-1.2.0-from-1.0.0.delta", "Pellark-1.2.0-from-1.1.0.delta",
                          "Pellark-1.2.0-full.nupkg", "releases.json"])

        # The same package again replaces its entry; a base of another application is refused.
        again = tool("pack-release", "--appimage", appimages["1.2.0"], "--output-dir", out,
                     "--force")
        self.assertEqual(again.returncode, 0, again.stderr)
        with open(os.path.join(out, "releases.json"), encoding="utf-8") as f:
            feed = json.load(f)
        self.assertEqual([(e["version"], len(e["deltas"])) for e in feed["releases"]],
                         [("1.2.0", 0), ("1.1.0", 1)])
        other = self.path("Other.AppImage")
        self.assertEqual(self.make_appimage(other, "--version", "1.0.0", "--id", "Other")
                         .returncode, 0)
        refused = tool("pack-release", "--appimage", appimages["1.2.0"], "--output-dir", out,
                       "--force", "--delta-from", other)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("Other", refused.stderr)


if __name__ == "__main__":
    unittest.main()
