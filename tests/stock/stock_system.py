#!/usr/bin/python3
"""Pellark on a stock Debian desktop: a minimal system made with debootstrap that holds only
fuse3 and libgtk-3-0, an ordinary user, /dev/fuse open to users. As that user, the AppImage that
packaging/make-appimage made must answer an installer hook with status 0 (mounted and by
extract-and-run) and update itself from 1.0.0 to 1.1.0 on a private X server, leaving no mount
and no process behind.

  stock_system.py --suite bookworm --build BUILD --cache DIR

Needs root and the Debian archive; without them it exits 77 (a skip) and says why. Everything
runs in a private mount namespace, so no mount it makes can outlive it; it still unmounts what it
made and checks that the application left none of its own.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "runner"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "packaging"))
import pellark_appimage  # noqa: E402
from xsession import XSession, wait_for  # noqa: E402

SKIP = 77
PACKAGES = ["fuse3", "libgtk-3-0"]
USER, UID = "pellark-user", 4242
HOME = "/home/" + USER
NAMESPACE_MARK = "PELLARK_STOCK_NAMESPACE"
OLD, NEW = "1.0.0", "1.1.0"


class Skip(Exception):
    pass


def say(text):
    print("stock: " + text, flush=True)


def run(args, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(args, **kwargs)


def skip_unless_possible():
    if os.geteuid() != 0:
        raise Skip("needs root for debootstrap, chroot and mounts")
    for tool in ("debootstrap", "chroot", "mksquashfs", "unsquashfs", "Xvfb",
                 "openbox", "xdotool"):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed (scripts/install-deps.sh)")
    if not os.path.exists("/dev/fuse"):
        raise Skip("this kernel has no /dev/fuse")


def archive_reachable(mirror, suite):
    try:
        with urllib.request.urlopen(f"{mirror}/dists/{suite}/Release", timeout=20) as r:
            return r.status == 200
    except OSError:
        return False


def mount(*args, **kwargs):
    run(["mount", *args], **kwargs)


def mounts_under(path):
    """Mount points at or below `path` in this namespace, deepest first."""
    found = []
    with open("/proc/self/mounts") as f:
        for line in f:
            point = line.split()[1].replace("\\040", " ")
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def unmount_all_under(path):
    """Every mount at or below `path`, a directory this run made: there only we and the
    application in our chroot mount anything."""
    for point in mounts_under(path):
        subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)


def processes_in(root):
    """Processes whose root directory is our chroot: only the application can be there."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/root") == root:
                pids.append(int(entry))
        except OSError:
            pass
    return pids


def command_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def build_base(suite, mirror, cache):
    """The base system, made once and kept in the build tree: debootstrap --variant=minbase, then
    only what a desktop user has of ours: fuse3 (with its setuid fusermount3) and GTK 3."""
    if os.path.isfile(os.path.join(cache, ".complete")):
        return
    if not archive_reachable(mirror, suite):
        raise Skip(f"the Debian archive {mirror} is not reachable (set PELLARK_DEBIAN_MIRROR)")
    say(f"making the {suite} base system in {cache} (kept for later runs)")
    partial = cache + ".part"
    if os.path.lexists(partial):
        unmount_all_under(partial)
        if mounts_under(partial):
            raise RuntimeError(f"{partial} still has mounts: {mounts_under(partial)}")
        shutil.rmtree(partial)
    os.makedirs(partial)
    run(["debootstrap", "--variant=minbase", suite, partial, mirror], stdout=subprocess.DEVNULL)
    # debootstrap's --include does not resolve virtual packages (dconf needs a session bus); apt
    # does.
    install_packages(partial, cache, dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C"),
                     suite)


def install_packages(partial, cache, env, name):
    """apt-get installs PACKAGES in the base system being made at `partial` (the system `name` in
    errors), with /proc mounted for it, then marks it complete and moves it to `cache`."""
    mount("-t", "proc", "proc", os.path.join(partial, "proc"))
    try:
        for step in (["update"], ["install", "-y", "--no-install-recommends", *PACKAGES],
                     ["clean"]):
            done = subprocess.run(["chroot", partial, "apt-get", "-q", *step], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if done.returncode != 0:
                print(done.stdout[-4000:])
                raise RuntimeError(f"apt-get {step[0]} in the {name} system failed")
    finally:
        unmount_all_under(partial)
    with open(os.path.join(partial, ".complete"), "w") as f:
        f.write(" ".join(PACKAGES) + "\n")
    os.rename(partial, cache)


class StockSystem:
    """A throw-away system over the cached base: an overlay (or a copy where overlays cannot be
    mounted), its own /dev with /dev/fuse open to users, /proc, /sys, the host's X sockets."""

    def __init__(self, cache, work):
        self.cache = cache
        self.work = work
        self.root = os.path.join(work, "root")
        self.own_mounts = set()

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def start(self):
        for d in ("root", "upper", "overlay-work"):
            os.makedirs(os.path.join(self.work, d))
        try:
            mount("-t", "overlay", "overlay", "-o",
                  f"lowerdir={self.cache},upperdir={self.work}/upper,"
                  f"workdir={self.work}/overlay-work", self.root, stderr=subprocess.DEVNULL)
        except subprocess.CalledProcessError:
            run(["cp", "-a", self.cache + "/.", self.root])
        dev = self.path("/dev")
        mount("-t", "tmpfs", "-o", "mode=0755,nosuid", "stock-dev", dev)
        self.make_devices(dev)
        os.makedirs(os.path.join(dev, "shm"))
        mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "stock-shm", os.path.join(dev, "shm"))
        mount("-t", "proc", "proc", self.path("/proc"))
        mount("--rbind", "/sys", self.path("/sys"))
        os.chmod(self.path("/tmp"), 0o1777)
        os.makedirs(self.path("/tmp/.X11-unix"), exist_ok=True)
        if os.path.isdir("/tmp/.X11-unix"):
            mount("--bind", "/tmp/.X11-unix", self.path("/tmp/.X11-unix"))
        # Whatever is mounted beyond these was mounted by the application.
        self.own_mounts = set(mounts_under(self.root))
        run(["chroot", self.root, "useradd", "--create-home", "--uid", str(UID), "--user-group",
             "--shell", "/bin/sh", USER])
        return self

    DEVICES = (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
               ("urandom", 1, 9), ("tty", 5, 0), ("fuse", 10, 229))

    def make_devices(self, dev):
        """The few device nodes a desktop user's programs open, open to everyone."""
        for name, major, minor in self.DEVICES:
            os.mknod(os.path.join(dev, name), 0o666 | 0o020000, os.makedev(major, minor))
            os.chmod(os.path.join(dev, name), 0o666)

    def install_file(self, source, inside, mode):
        target = self.path(inside)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        os.chmod(target, mode)
        os.chown(target, UID, UID)

    def make_user_dir(self, inside):
        target = self.path(inside)
        os.makedirs(target, exist_ok=True)
        os.chown(target, UID, UID)

    def user_env(self, **extra):
        env = {"HOME": HOME, "USER": USER, "LOGNAME": USER, "SHELL": "/bin/sh",
               "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8", "TMPDIR": "/tmp",
               "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}
        env.update(extra)
        return env

    def as_user(self, argv, env, **kwargs):
        """argv run inside as the ordinary user, from its home, with exactly `env`."""
        command = [shutil.which("chroot"), f"--userspec={UID}:{UID}", f"--groups={UID}", self.root,
                   "/usr/bin/env", "-C", HOME, *argv]
        return subprocess.Popen(command, env=env, **kwargs)

    def processes(self):
        return processes_in(self.root)

    def app_mounts(self):
        return [p for p in mounts_under(self.root) if p not in self.own_mounts]

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.processes():
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            if wait_for(lambda: not self.processes(), timeout=5):
                break
        unmount_all_under(self.root)


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, ok, what):
        say(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures.append(what)
        return ok


def run_hook(system, checks, appimage, title, patience=1, **extra):
    """`patience` multiplies every wait, for an application that runs under emulation."""
    env = system.user_env(**extra)
    shown = " ".join(f"{k}={v}" for k, v in extra.items())
    say(f"$ {shown + ' ' if shown else ''}{appimage} --veloapp-install {OLD}   (as {USER}, "
        "no DISPLAY)")
    p = system.as_user([appimage, "--veloapp-install", OLD], env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=120 * patience)
    except subprocess.TimeoutExpired:
        system.stop()
        out, _ = p.communicate()
    text = out.decode(errors="replace")
    for line in text.splitlines():
        say("  | " + line)
    say(f"  exit status {p.returncode}")
    checks.expect(p.returncode == 0, f"{title}: the hook ends the process with status 0")
    checks.expect(wait_for(lambda: not system.processes(), timeout=10 * patience) is not None,
                  f"{title}: no process left")
    checks.expect(not system.app_mounts(), f"{title}: no mount left")


def record_ldd(system, checks, image, release_check):
    """ldd inside the stock system of everything the image's bundle loads."""
    offset = str(pellark_appimage.image_offset(image, release_check))
    target = system.path("/opt/inspect")
    run(["unsquashfs", "-q", "-n", "-o", offset, "-d", target, image], stdout=subprocess.DEVNULL)
    bindir = "/opt/inspect/usr/bin"
    objects = [bindir + "/pellark_app"] + sorted(
        bindir + "/lib/" + n for n in os.listdir(system.path(bindir + "/lib"))
        if ".so" in n and not os.path.islink(system.path(bindir + "/lib/" + n)))
    for obj in objects:
        out = subprocess.run(["chroot", system.root, "ldd", obj], capture_output=True,
                             text=True).stdout
        if obj.endswith("/libpellark_updater.so"):
            say(f"$ ldd {obj}   (inside the stock system)")
            for line in out.splitlines():
                say("  | " + line.strip())
        missing = [line.strip() for line in out.splitlines() if "not found" in line]
        checks.expect(not missing, f"ldd {os.path.basename(obj)}: everything found"
                      + (f" (missing: {'; '.join(missing)})" if missing else ""))
    shutil.rmtree(target)


def update_cycle(system, checks, x, installed, release_dir, new_image, patience=1):
    report = HOME + "/ui-report"
    log = os.path.join(system.work, "app.log")
    env = system.user_env(DISPLAY=x.display, GDK_BACKEND="x11",
                          PELLARK_RELEASE_FEED=release_dir + "/releases.json",
                          PELLARK_UI_REPORT=report, PELLARK_DEMO_DELAY_MS="300")
    say(f"$ DISPLAY={x.display} PELLARK_RELEASE_FEED={release_dir}/releases.json {installed}"
        f"   (as {USER})")
    with open(log, "wb") as out:
        app = system.as_user([installed], env, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)

    def identity_says(version):
        try:
            with open(system.path(report)) as f:
                lines = [ln for ln in f if ln.startswith("identity=")]
        except OSError:
            return False
        return bool(lines) and f'"version":"{version}"' in lines[-1]

    def log_text():
        with open(log, errors="replace") as f:
            return f.read()

    def app_pids():
        return [p for p in system.processes() if command_of(p) == "pellark_app"]

    try:
        # A wait ends early once nothing of the application runs any more.
        wait_for(lambda: identity_says(OLD) or app.poll() is not None, timeout=60 * patience)
        checks.expect(identity_says(OLD), f"the window of {OLD} shows its identity")
        try:
            status = app.wait(timeout=90 * patience)
        except subprocess.TimeoutExpired:
            status = None
        checks.expect(status == 0, f"{OLD} installed {NEW}, started it and exited with status 0"
                      f" (status {status})")
        wait_for(lambda: identity_says(NEW) or not system.processes(), timeout=60 * patience)
        checks.expect(identity_says(NEW), f"the relaunched window reports {NEW}")
        wait_for(lambda: "ui: status up to date" in log_text() or not system.processes(),
                 timeout=60 * patience)
        checks.expect("ui: status up to date" in log_text(), f"{NEW} finds nothing newer")
        relaunched = app_pids()
        visible = relaunched and wait_for(
            lambda: x.windows(relaunched[0], True), timeout=20 * patience) is not None
        checks.expect(bool(visible), f"{NEW} shows a Pellark window")
        with open(system.path(installed), "rb") as a, open(new_image, "rb") as b:
            checks.expect(a.read() == b.read(), f"the installed file is the {NEW} AppImage")
        checks.expect(os.stat(system.path(installed)).st_mode & 0o777 == 0o755,
                      "the installed file has mode 0755")
        # The mount is seen here while it exists, so "no mount left" below means something.
        checks.expect(bool(system.app_mounts()), f"{NEW} runs from its mounted image")
        # Closing the window ends the application; its runtime then unmounts by itself.
        for pid in app_pids():
            os.kill(pid, signal.SIGINT)
        checks.expect(wait_for(lambda: not system.processes(), timeout=20 * patience) is not None,
                      "no process left once the window is closed")
        checks.expect(not system.app_mounts(), "no mount left once the window is closed")
    finally:
        for line in log_text().splitlines():
            say("  | " + line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--suite", default="bookworm")
    parser.add_argument("--build", required=True, help="the CMake build tree")
    parser.add_argument("--cache", required=True, help="where the base system is kept")
    parser.add_argument("--runtime", help="the AppImage runtime (default: BUILD's)")
    parser.add_argument("--private-mounts",
                        help="the program that runs a command in a private mount namespace "
                             "(default: BUILD's tests/support/pellark-private-mounts)")
    args = parser.parse_args()
    mirror = os.environ.get("PELLARK_DEBIAN_MIRROR", "http://deb.debian.org/debian")

    try:
        skip_unless_possible()
    except Skip as why:
        print(f"stock: SKIPPED: {why}", flush=True)
        return SKIP

    # Every mount below is made in a namespace of our own: none can outlive this process.
    if os.environ.get(NAMESPACE_MARK) != str(os.getppid()):
        env = dict(os.environ)
        env[NAMESPACE_MARK] = str(os.getpid())
        # The tests' own namespace program, not unshare(1): it also works inside a chroot, where
        # "/" is no mount point and cannot be made private. It exits 77 where namespaces are
        # forbidden.
        private_mounts = args.private_mounts or os.path.join(
            args.build, "tests", "support", "pellark-private-mounts")
        if not os.access(private_mounts, os.X_OK):
            print(f"stock: SKIPPED: {private_mounts} is not built", flush=True)
            return SKIP
        inner = subprocess.Popen([private_mounts, sys.executable, *sys.argv], env=env)
        # An interruption reaches the inner run, which cleans up and ends.
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda number, _: inner.send_signal(number))
        return inner.wait()

    # A timeout's SIGTERM unwinds through the cleanup below like any failure.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    build = os.path.abspath(args.build)
    release_check = os.path.join(build, "pellark-release-check")
    cache = os.path.abspath(args.cache)
    try:
        build_base(args.suite, mirror, cache)
    except Skip as why:
        print(f"stock: SKIPPED: {why}", flush=True)
        return SKIP

    os.makedirs(os.path.dirname(cache), exist_ok=True)
    work = tempfile.mkdtemp(prefix=f"stock-{args.suite}-run.", dir=os.path.dirname(cache))
    os.chmod(work, 0o755)
    system = StockSystem(cache, work)
    x = None
    checks = Checks()
    try:
        # The AppImages and the release package, made by the packaging tools from a fresh bundle.
        release = os.path.join(work, "release")
        bundle = os.path.join(work, "bundle")
        os.makedirs(release)
        run(["cmake", "--install", build, "--prefix", bundle], stdout=subprocess.DEVNULL)
        images = {}
        for version in (OLD, NEW):
            images[version] = os.path.join(release, f"Pellark-{version}.AppImage")
            run([os.path.join(SOURCE_DIR, "packaging", "make-appimage"), "--bundle", bundle,
                 "--runtime", args.runtime or os.path.join(build, "pellark-appimage-runtime"),
                 "--version", version, "--output", images[version],
                 "--release-check", release_check])
        descriptor = json.loads(run(
            [os.path.join(SOURCE_DIR, "packaging", "pack-release"), "--appimage", images[NEW],
             "--output-dir", release, "--release-check", release_check],
            capture_output=True, text=True).stdout)

        x = XSession().start()
        system.start()
        say(f"{args.suite}: " + open(system.path("/etc/debian_version")).read().strip()
            + f", packages {' '.join(PACKAGES)}, user {USER} (uid {UID})")
        installed = HOME + "/Applications/Pellark.AppImage"
        downloads = HOME + "/Downloads"
        system.make_user_dir(HOME + "/Applications")
        system.make_user_dir(downloads)
        system.install_file(images[OLD], installed, 0o755)
        package = os.path.basename(descriptor["path"])
        system.install_file(descriptor["path"], downloads + "/" + package, 0o644)
        descriptor["path"] = downloads + "/" + package
        with open(system.path(downloads + "/releases.json"), "w") as f:
            json.dump([descriptor], f)

        record_ldd(system, checks, images[OLD], release_check)
        run_hook(system, checks, installed, "mounted")
        run_hook(system, checks, installed, "extract-and-run", APPIMAGE_EXTRACT_AND_RUN="1")

        update_cycle(system, checks, x, installed, downloads, images[NEW])
    finally:
        system.stop()
        if x is not None:
            x.stop()
        unmount_all_under(work)
        if not mounts_under(work):
            shutil.rmtree(work, ignore_errors=True)

    if checks.failures:
        say(f"{len(checks.failures)} check(s) failed: " + "; ".join(checks.failures))
        return 1
    say(f"{args.suite}: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
