#!/usr/bin/python3
"""Pellark on an arm64 desktop, emulated: a minimal arm64 Debian made with debootstrap
--arch=arm64 that holds only fuse3 and libgtk-3-0, an ordinary user, /dev/fuse open to users.
As that user, the arm64 AppImage that packaging/make-appimage made from the arm64 tree must
answer an installer hook with status 0 and update itself from 1.0.0 to 1.1.0 on a private X
server (Xvfb runs natively, everything of ours under qemu-aarch64-static), leaving no mount and
no process behind.

  update_cycle.py --build BUILD --arm64-build BUILD_ARM64 --cache DIR

The base system is made once and kept in DIR. Needs root, qemu-user-static, the Debian archive
and a kernel that gives a user namespace its own binfmt_misc; without them it exits 77 (a skip)
and says why. Everything after debootstrap's first stage runs in a user, mount and PID namespace
of its own (tests/arm64/binfmt_namespace.py): its arm64 registration, its mounts and its
processes all end with it.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "stock"))
import stock_system as stock  # noqa: E402
from stock_system import say  # noqa: E402

SKIP = 77
SUITE = "bookworm"
# Under emulation a start of the application takes many times longer.
PATIENCE = 6
NAMESPACE = os.path.join(HERE, "binfmt_namespace.py")


class ArmSystem(stock.StockSystem):
    """The stock system's throw-away overlay, inside a user namespace, where no device node can
    be made: the ones binfmt_namespace.py made beforehand are bound in instead."""

    def make_devices(self, dev):
        nodes = os.environ["PELLARK_DEVICE_NODES"]
        for name, _, _ in self.DEVICES:
            target = os.path.join(dev, name)
            open(target, "w").close()
            stock.mount("--bind", os.path.join(nodes, name), target)


def first_stage(mirror, partial):
    """debootstrap's first stage, outside the namespace: unpacks the arm64 base and makes its
    device nodes, running nothing of arm64."""
    if os.path.lexists(partial):
        stock.unmount_all_under(partial)
        if stock.mounts_under(partial):
            raise RuntimeError(f"{partial} still has mounts: {stock.mounts_under(partial)}")
        shutil.rmtree(partial)
    os.makedirs(partial)
    say(f"debootstrap --arch=arm64 --foreign {SUITE} (kept for later runs)")
    stock.run(["debootstrap", "--arch=arm64", "--foreign", "--variant=minbase", SUITE, partial,
               mirror], stdout=subprocess.DEVNULL)


def second_stage(partial, cache):
    """Inside the namespace: debootstrap's second stage and apt-get, both emulated."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C",
               # No device node can be made here; the first stage made them.
               container="lxc")
    say("debootstrap --second-stage, then apt-get install " + " ".join(stock.PACKAGES)
        + " (emulated)")
    done = subprocess.run(["chroot", partial, "/debootstrap/debootstrap", "--second-stage"],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout[-4000:])
        raise RuntimeError("debootstrap --second-stage failed")
    stock.install_packages(partial, cache, env, "arm64")


def make_release(args, work):
    """The arm64 AppImages 1.0.0 and 1.1.0 and the 1.1.0 package, checked against 1.0.0 by the
    native release check."""
    release = os.path.join(work, "release")
    bundle = os.path.join(work, "bundle")
    os.makedirs(release)
    stock.run(["cmake", "--install", args.arm64_build, "--prefix", bundle],
              stdout=subprocess.DEVNULL)
    images = {}
    for version in (stock.OLD, stock.NEW):
        images[version] = os.path.join(release, f"Pellark-{version}-arm64.AppImage")
        stock.run([os.path.join(SOURCE_DIR, "packaging", "make-appimage"), "--arch", "arm64",
                   "--bundle", bundle, "--runtime",
                   os.path.join(args.arm64_build, "pellark-appimage-runtime"),
                   "--version", version, "--output", images[version], "--release-check",
                   os.path.join(args.build, "pellark-release-check")])
    say(f"$ packaging/pack-release --appimage Pellark-{stock.NEW}-arm64.AppImage --previous "
        f"Pellark-{stock.OLD}-arm64.AppImage")
    packed = stock.run([os.path.join(SOURCE_DIR, "packaging", "pack-release"), "--appimage",
                        images[stock.NEW], "--output-dir", release, "--previous",
                        images[stock.OLD], "--release-check",
                        os.path.join(args.build, "pellark-release-check")],
                       capture_output=True, text=True)
    for line in packed.stderr.splitlines():
        say("  | " + line)
    return images, json.loads(packed.stdout)


def inside(args, mirror):
    """The whole run, in the namespace: base system, release, hook and update cycle."""
    cache = os.path.abspath(args.cache)
    if not os.path.isfile(os.path.join(cache, ".complete")):
        second_stage(cache + ".part", cache)

    os.makedirs(os.path.dirname(cache), exist_ok=True)
    work = tempfile.mkdtemp(prefix="arm64-run.", dir=os.path.dirname(cache))
    os.chmod(work, 0o755)
    system = ArmSystem(cache, work)
    x = None
    checks = stock.Checks()
    try:
        images, descriptor = make_release(args, work)
        x = stock.XSession().start()
        system.start()
        say(f"arm64 {SUITE}: " + open(system.path("/etc/debian_version")).read().strip()
            + f", packages {' '.join(stock.PACKAGES)}, user {stock.USER} (uid {stock.UID}),"
            " under qemu-aarch64-static")
        uname = subprocess.run(["chroot", system.root, "uname", "-m"], capture_output=True,
                               text=True).stdout.strip()
        checks.expect(uname == "aarch64", f"programs in the system run as aarch64 ({uname})")
        installed = stock.HOME + "/Applications/Pellark.AppImage"
        downloads = stock.HOME + "/Downloads"
        system.make_user_dir(stock.HOME + "/Applications")
        system.make_user_dir(downloads)
        system.install_file(images[stock.OLD], installed, 0o755)
        package = os.path.basename(descriptor["path"])
        system.install_file(descriptor["path"], downloads + "/" + package, 0o644)
        descriptor["path"] = downloads + "/" + package
        with open(system.path(downloads + "/releases.json"), "w") as f:
            json.dump([descriptor], f)

        stock.record_ldd(system, checks, images[stock.OLD],
                         os.path.join(args.build, "pellark-release-check"))
        stock.run_hook(system, checks, installed, "mounted", patience=PATIENCE)
        stock.update_cycle(system, checks, x, installed, downloads, images[stock.NEW],
                           patience=PATIENCE)
    finally:
        system.stop()
        if x is not None:
            x.stop()
        stock.unmount_all_under(work)
        if not stock.mounts_under(work):
            shutil.rmtree(work, ignore_errors=True)

    if checks.failures:
        say(f"{len(checks.failures)} check(s) failed: " + "; ".join(checks.failures))
        return 1
    say("arm64: every check passed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the native CMake build tree")
    parser.add_argument("--arm64-build", required=True, help="the arm64 CMake build tree")
    parser.add_argument("--cache", required=True, help="where the arm64 base system is kept")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.arm64_build = os.path.abspath(args.arm64_build)
    mirror = os.environ.get("PELLARK_DEBIAN_MIRROR", "http://deb.debian.org/debian")

    if args.inside:
        return inside(args, mirror)
    try:
        stock.skip_unless_possible()
        if shutil.which("qemu-aarch64-static") is None:
            raise stock.Skip("qemu-aarch64-static is not installed (scripts/install-deps.sh arm64)")
        for program in ("pellark-appimage-runtime", "bundle/pellark_app"):
            if not os.path.isfile(os.path.join(args.arm64_build, program)):
                raise stock.Skip(f"the arm64 tree {args.arm64_build} has no {program} (make arm64)")
        cache = os.path.abspath(args.cache)
        if not os.path.isfile(os.path.join(cache, ".complete")):
            if not stock.archive_reachable(mirror, SUITE):
                raise stock.Skip(f"the Debian archive {mirror} is not reachable"
                                 " (set PELLARK_DEBIAN_MIRROR)")
            # The first stage runs nothing of arm64; a cut-short second stage starts again here.
            first_stage(mirror, cache + ".part")
    except stock.Skip as why:
        print(f"arm64: SKIPPED: {why}", flush=True)
        return SKIP
    # A PID namespace of its own: /proc can be mounted for the system, and every process of the
    # run ends with it.
    inner = subprocess.Popen([sys.executable, NAMESPACE, "--", "unshare", "--pid", "--fork",
                              "--kill-child", "--mount-proc", "--", sys.executable,
                              os.path.abspath(__file__), "--inside", "--build", args.build,
                              "--arm64-build", args.arm64_build, "--cache", args.cache])
    # An interruption ends the namespace's first process, and with it every other one.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda number, _: inner.send_signal(number))
    return inner.wait()


if __name__ == "__main__":
    sys.exit(main())
