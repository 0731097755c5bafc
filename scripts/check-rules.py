#!/usr/bin/env python3
"""The rules the C and C++ sources keep, checked by `make format-check`.

    scripts/check-rules.py [--root DIR] [FILE...]

Checks the tracked *.c, *.cc and *.h files (git ls-files) or the FILEs given, relative to the
repository root or DIR. Prints each breach with its rule's reason and exits 1 if there is one.
A site that is legitimately outside a rule is listed in that rule's allow-list with its reason.
"""

import argparse
import os
import re
import subprocess
import sys


class Rule:
    def __init__(self, name, reason, scope, pattern, allowed, exempt=None, calls=True):
        self.name = name
        self.reason = reason
        self.scope = scope        # path prefixes the rule applies to
        self.pattern = pattern    # group "call" names the breach
        self.allowed = allowed    # {(path or prefix ending in '/', call or None): reason}
        self.exempt = exempt      # (text before the match) -> True when the site keeps the rule
        self.calls = calls        # the pattern names functions, whose declarations do not count

    def applies_to(self, path):
        return any(path.startswith(prefix) for prefix in self.scope)

    def allows(self, path, call):
        for (where, what), _ in self.allowed.items():
            place = path.startswith(where) if where.endswith("/") else path == where
            if place and what in (None, call):
                return True
        return False


# A call of a free function: not a member (`.x(`, `->x(`, `T::x(`), nor a declaration after a
# template's `>`. `::x(` is the global one and counts.
def free_call(names):
    return re.compile(r"(?<![\w:.>])(?:::)?(?P<call>" + "|".join(names) + r")\s*\(")


RULES = [
    Rule(
        name="descriptors above 2",
        reason="the library runs inside a host that may have closed 0, 1 or 2; a descriptor of ours "
               "that lands there gets the host's standard-error writes. Every open goes straight "
               "into keep_above_stdio() (framework/unique_fd.h), or through sys_ops().openat.",
        scope=["updater/"],
        pattern=free_call(["open", "openat", "open64", "openat64", "creat"]),
        exempt=lambda before: re.search(r"keep_above_stdio\(\s*$", before) is not None,
        allowed={
            ("updater/framework/bundle.cc", "openat"):
                "open_target, the opener handed to extract_entry_at, which passes what it returns "
                "to keep_above_stdio",
        },
    ),
    Rule(
        name="disk changes through the seam",
        reason="every call that makes, removes, renames, links, syncs or changes the mode of an "
               "entry goes through sys_ops() (updater/src/sys_ops.h), so the fault, race and "
               "power-cut tests can fail, race or hold each one. Writing a file's contents through a "
               "descriptor the seam made is not such a call.",
        scope=["updater/"],
        pattern=free_call(["rename", "renameat", "renameat2", "link", "linkat", "symlink",
                           "symlinkat", "unlink", "unlinkat", "remove", "rmdir", "mkdir",
                           "mkdirat", "mknod", "mknodat", "chmod", "fchmod", "fchmodat", "chown",
                           "fchown", "lchown", "fchownat", "fsync", "fdatasync", "syncfs"]),
        allowed={
            ("updater/src/sys_ops.cc", None): "the seam itself: the real calls",
            ("updater/framework/startup.cc", "unlink"):
                "clean_packages_directory at start-up: a best-effort removal of old packages "
                "before the application runs, outside any install, in the layer below sys_ops",
        },
    ),
    Rule(
        name="digests in the digest files",
        reason="any EVP_ call loads OpenSSL's process-wide configuration into the default context "
               "(opened without close-on-exec, able to disable algorithms); the library digests "
               "through a provider in a context of its own (updater/src/provider_digest.cc).",
        scope=[""],
        pattern=re.compile(r"\b(?P<call>EVP_\w*)"),
        calls=False,
        allowed={
            ("updater/src/provider_digest.cc", None): "a digest file",
            ("updater/src/sha256.cc", None): "a digest file",
            ("tests/", None): "test programs: an independent digest or key to check the "
                              "library's against; they never run inside a host",
            ("fuzz/", None): "fuzz targets: an independent digest to check the library's against",
        },
    ),
]

# Comments and literals are blanked (newlines kept) so that only code is matched.
_CODE_NOISE = re.compile(
    r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'", re.DOTALL)


def code_only(text):
    return _CODE_NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


# A name after a type (`Result<T> open(`, `int mkdir(`) is being declared, not called.
_DECLARED = re.compile(r"(\w+|>)\s+$")
_NOT_A_TYPE = {"return", "else", "do", "case", "co_return", "throw"}


def declared(before):
    match = _DECLARED.search(before)
    return match is not None and match.group(1) not in _NOT_A_TYPE


def breaches(path, text):
    code = code_only(text)
    for rule in RULES:
        if not rule.applies_to(path):
            continue
        for match in rule.pattern.finditer(code):
            call = match.group("call")
            before = code[max(0, match.start() - 200):match.start()]
            if (rule.calls and declared(before)) or (rule.exempt and rule.exempt(before)):
                continue
            if rule.allows(path, call):
                continue
            yield rule, code.count("\n", 0, match.start()) + 1, call


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=None)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    root = args.root or subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True,
                                       capture_output=True, text=True).stdout.strip()
    files = args.files or subprocess.run(
        ["git", "ls-files", "*.c", "*.cc", "*.h"], cwd=root, check=True, capture_output=True,
        text=True).stdout.split()
    failed = set()
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for rule, line, call in breaches(path, text):
            print(f"{path}:{line}: {call}: breaks the rule \"{rule.name}\"", file=sys.stderr)
            failed.add(rule)
    for rule in RULES:
        if rule in failed:
            print(f"rule \"{rule.name}\": {rule.reason} (allow-lists: scripts/check-rules.py)",
                  file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
