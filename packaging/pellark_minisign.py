"""minisign keys and signatures for the packaging tools: the release keys an installation
carries (usr/bin/release-keys.pub) and the signature pack-release puts into the descriptor.
Signing runs Debian's minisign; the updater itself verifies with its own code."""

import os
import shutil
import subprocess
import tempfile

import pellark_release_check

KEYS_NAME = "release-keys.pub"


def read_keys_file(path, release_check):
    """The key ids of a keys file, refused (ValueError, with the reason) exactly where the updater
    refuses it: the release check answers with the updater's own parser. RuntimeError when it
    cannot be asked."""
    found, answer = pellark_release_check.ask(release_check, "--keys-file", path)
    if not found:
        raise ValueError(answer)
    return answer.split()


def parse_keys(data, release_check):
    """The key ids in the bytes of a keys file; see read_keys_file."""
    with tempfile.NamedTemporaryFile(prefix="pellark-keys-") as f:
        f.write(data)
        f.flush()
        return read_keys_file(f.name, release_check)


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
