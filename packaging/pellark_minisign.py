"""minisign keys and signatures for the packaging tools: the release keys an installation
carries (usr/bin/release-keys.pub) and the signature pack-release puts into the descriptor.
Signing runs Debian's minisign; the updater itself verifies with its own code."""

import base64
import binascii
import os
import shutil
import subprocess
import tempfile

KEYS_NAME = "release-keys.pub"
COMMENT = "untrusted comment: "


def key_id_text(raw_id):
    """A key id as minisign shows it: the little-endian number in upper-case hex."""
    return "%X" % int.from_bytes(raw_id, "little")


def read_keys_file(path):
    """The key ids of a keys file, refused (ValueError) exactly where the updater refuses it:
    anything but key lines, each optionally after one comment line, and empty lines."""
    with open(path, "rb") as f:
        return parse_keys(f.read())


def parse_keys(data):
    """The key ids in the bytes of a keys file; see read_keys_file."""
    if len(data) > 65536:
        raise ValueError("larger than 64 KiB")
    if b"\0" in data:
        raise ValueError("it holds a NUL byte")
    ids = []
    commented = False
    for number, line in enumerate(data.split(b"\n"), 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line:
            if commented:
                raise ValueError(f"line {number}: a comment must be followed by its key")
            continue
        if line.startswith(COMMENT.encode()):
            if commented:
                raise ValueError(f"line {number}: a comment must be followed by its key")
            if b"\r" in line:
                raise ValueError(f"line {number}: a carriage return inside a comment")
            commented = True
            continue
        try:
            raw = base64.b64decode(line, validate=True)
        except binascii.Error:
            raw = b""
        if len(raw) != 42 or raw[:2] != b"Ed" or base64.b64encode(raw) != line:
            raise ValueError(f"line {number} is not a minisign public key")
        if raw[2:10] in ids:
            raise ValueError(f"key {key_id_text(raw[2:10])} is listed twice")
        ids.append(raw[2:10])
        commented = False
    if commented:
        raise ValueError("the last comment has no key")
    if not ids:
        raise ValueError("it holds no key")
    return [key_id_text(i) for i in ids]


def trusted_comment(package_id, version, keys, drop_keys):
    """The signed comment of a release: its id and version, the ids of the keys it carries (none:
    an empty list) and, when the publisher stops listing keys on purpose, "drop-keys:yes". A keyed
    installation reads the last two and takes no release whose comment lacks them."""
    comment = f"id:{package_id}\tversion:{version}\tkeys:{','.join(keys)}"
    return comment + ("\tdrop-keys:yes" if drop_keys else "")


def key_list(ids):
    return ", ".join(f"key {i}" for i in ids)


def sign(secret_key, path, trusted_comment):
    """The text of minisign's (prehashed) signature file of `path`. minisign asks for the secret
    key's password on the terminal, if it has one."""
    if shutil.which("minisign") is None:
        raise RuntimeError("minisign is not installed (Debian package minisign)")
    with tempfile.TemporaryDirectory(prefix="pellark-sign-") as work:
        out = os.path.join(work, "package.minisig")
        done = subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path, "-x", out,
                               "-t", trusted_comment], stdout=subprocess.DEVNULL)
        if done.returncode != 0 or not os.path.isfile(out):
            raise RuntimeError(f"minisign could not sign with {secret_key}")
        with open(out, encoding="utf-8") as f:
            return f.read()
