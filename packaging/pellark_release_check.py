"""The questions the packaging tools ask the built pellark-release-check instead of carrying a
copy of a rule the updater's own code keeps, so that the two can never disagree. The release
check is a program of the build machine: it reads AppImages of every architecture."""

import os
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "pellark-release-check"
# make build's.
DEFAULT = os.path.join(REPO, "build", NAME)


def default_path(runtime=None):
    """The release check of the build tree that made `runtime` when it has one (a sanitizer tree
    has no build/), else the one in build/. The arm64 tree makes no release check."""
    if runtime:
        beside = os.path.join(os.path.dirname(os.path.abspath(runtime)), NAME)
        if os.access(beside, os.X_OK):
            return beside
    return DEFAULT


def add_argument(parser, default_help="the one in build/"):
    parser.add_argument("--release-check", metavar="FILE",
                        help=f"the {NAME} program, which the tool asks the updater's rules"
                        f" (default: {default_help})")


def ask(release_check, option, value, data=None):
    """(True, answer) or (False, reason) for the question `option` about `value` (a path, or
    "/dev/stdin" with `data` as its bytes). RuntimeError when there is no release check to ask or
    it fails."""
    if not os.access(release_check, os.X_OK):
        raise RuntimeError(f"no release check at {release_check}; build it (make build) or give"
                           " --release-check")
    done = subprocess.run([release_check, option, value], input=data, capture_output=True)
    if done.returncode not in (0, 1):
        raise RuntimeError(f"{release_check} {option} failed with status {done.returncode}:"
                           f" {done.stderr.decode(errors='replace').strip()}")
    return done.returncode == 0, done.stdout.decode("utf-8", errors="replace").rstrip("\n")
