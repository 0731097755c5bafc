"""The release feed releases.json and the deltas listed in it, shared by pack-release and the
tests. One entry per package: a release for two architectures has two entries, each naming its
own, so a client picks the one it can install. Paths are relative to the feed, so the folder can
be served as it is by any static web server."""

import hashlib
import json
import os
import subprocess

FEED_NAME = "releases.json"
FORMAT = 1
# The zstd level of a delta, chosen by measurement (docs/releasing.md, "Delta updates").
DELTA_LEVEL = 19


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def delta_name(package_name, base_version):
    """Pellark-1.1.0-full.nupkg from 1.0.0 -> Pellark-1.1.0-from-1.0.0.delta"""
    stem = package_name[:-len("-full.nupkg")] if package_name.endswith("-full.nupkg") \
        else package_name
    return f"{stem}-from-{base_version}.delta"


def make_delta(base, package, output, level=DELTA_LEVEL):
    """One zstd frame with `base` as its reference and `package` as its content (the frame
    declares its size), checked by decoding it again. Raises RuntimeError."""
    made = subprocess.run(["zstd", "-q", "-f", f"-{level}"] + (["--ultra"] if level > 19 else [])
                          + [f"--patch-from={base}", package, "-o", output],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if made.returncode != 0:
        raise RuntimeError(f"zstd --patch-from failed: {made.stderr.strip()}")
    size = os.path.getsize(base) + os.path.getsize(package)
    decoded = subprocess.run(["zstd", "-d", "-q", "-c", f"--memory={max(size, 1 << 27)}",
                              f"--patch-from={base}", output],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if decoded.returncode != 0 or hashlib.sha256(decoded.stdout).hexdigest() != \
            sha256_of(package):
        raise RuntimeError("the delta does not decode to the package")


def load(path):
    """The feed at `path`, or an empty one when there is none yet."""
    if not os.path.exists(path):
        return {"format": FORMAT, "releases": []}
    with open(path, encoding="utf-8") as f:
        feed = json.load(f)
    if not isinstance(feed, dict) or feed.get("format") != FORMAT or \
            not isinstance(feed.get("releases"), list):
        raise ValueError(f"{path} is not a release feed of format {FORMAT}")
    return feed


def add_release(feed, entry):
    """Puts `entry` first, in place of an entry for the same package (id, version, os and
    architecture)."""
    key = ("id", "version", "os", "machineArchitecture")
    feed["releases"] = [entry] + [e for e in feed["releases"]
                                  if tuple(e.get(k) for k in key) != tuple(entry[k] for k in key)]


def save(feed, path):
    """Written whole and renamed into place: a reader never sees half a feed."""
    partial = path + ".part"
    with open(partial, "w", encoding="utf-8") as f:
        json.dump(feed, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(partial, path)


def relative(path, feed_dir):
    rel = os.path.relpath(path, feed_dir)
    if rel.startswith(".." + os.sep) or rel == ".." or os.path.isabs(rel):
        raise ValueError(f"{path} is outside the feed's folder {feed_dir}")
    return rel.replace(os.sep, "/")
