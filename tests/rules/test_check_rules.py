"""scripts/check-rules.py: each rule fails on a breach, names its reason, and lets pass what keeps it."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                     "check-rules.py")

# (file, its text, the rule it breaks or None)
CASES = [
    # Descriptors above 2.
    ("updater/src/a.cc", "int f() { return ::open(p, O_RDONLY); }", "descriptors above 2"),
    ("updater/src/a.cc", "int fd = openat(d, n, O_RDONLY);", "descriptors above 2"),
    ("updater/src/a.cc", "UniqueFd fd(keep_above_stdio(::open(p, O_RDONLY)));", None),
    ("updater/src/a.cc", "UniqueFd fd(keep_above_stdio(\n    ::openat(d, n, O_RDONLY)));", None),
    ("updater/src/a.cc", "int fd = sys_ops().openat(d, n, O_RDONLY, 0);", None),
    ("updater/src/a.cc", "auto s = EntryStream::open(a, i, e);", None),
    ("updater/src/a.cc", "static Result<EntryStream> open(zip_t* a);", None),
    ("updater/src/a.cc", "// ::open(p) in a comment\nconst char* s = \"open(\";", None),
    ("packaging/release_check/a.cc", "int fd = ::open(p, O_RDONLY);", None),
    # Disk changes through the seam.
    ("updater/src/a.cc", "if (::renameat(a, b, c, d) != 0) return;", "disk changes through the seam"),
    ("updater/framework/a.cc", "(void)unlink(p);", "disk changes through the seam"),
    ("updater/src/a.cc", "ok = ok && ::mkdir(p, 0700) == 0;", "disk changes through the seam"),
    ("updater/src/a.cc", "if (sys_ops().renameat(a, b, c, d) != 0) return;", None),
    ("updater/src/sys_ops.cc", ".renameat = ::renameat,\n.fsync = ::fsync,", None),
    ("updater/src/a.cc", "ssize_t n = ::write(fd, p, n);", None),
    # Digests in the digest files.
    ("updater/src/a.cc", "const EVP_MD* md = EVP_sha256();", "digests in the digest files"),
    ("packaging/release_check/a.cc", "EVP_Digest(p, n, d, &l, EVP_sha256(), nullptr);",
     "digests in the digest files"),
    ("updater/src/provider_digest.cc", "EVP_MD_CTX* c = nullptr;", None),
    ("tests/channel/a.cc", "EVP_Digest(p, n, d, &l, EVP_sha256(), nullptr);", None),
]


class CheckRules(unittest.TestCase):
    def test_each_case(self):
        for path, text, rule in CASES:
            with self.subTest(path=path, text=text), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, os.path.dirname(path)))
                with open(os.path.join(root, path), "w") as f:
                    f.write(text + "\n")
                run = subprocess.run([sys.executable, CHECK, "--root", root, path],
                                     capture_output=True, text=True, timeout=60)
                if rule is None:
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual(run.stderr, "")
                else:
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertIn(f'{path}:{text[:text.index("(")].count(chr(10)) + 1}:', run.stderr)
                    self.assertIn(f'breaks the rule "{rule}"', run.stderr)
                    # The reason is printed, not only the rule's name.
                    self.assertIn(f'rule "{rule}": ', run.stderr)

    def test_the_tree_keeps_every_rule(self):
        run = subprocess.run([sys.executable, CHECK], capture_output=True, text=True, timeout=120,
                             cwd=os.path.dirname(CHECK))
        self.assertEqual(run.returncode, 0, run.stderr)


if __name__ == "__main__":
    unittest.main()
