#!/usr/bin/python3
"""Runs a command in a user namespace of its own in which the kernel starts arm64 programs through
qemu-aarch64-static, so that an emulated program can start other arm64 programs (the test host,
the AppImage runtime, AppRun, fusermount3 in an arm64 system) as on an arm64 machine.

  binfmt_namespace.py [--skip-status N] [--requires FILE] -- COMMAND [ARG...]

The registration lives in the namespace's own binfmt_misc instance (Linux 6.7 and newer), which
ends with the namespace's last process: nothing is left registered on the machine. Every user and
group id maps to itself, so files made inside belong to whom they would outside. No device node
can be made in a user namespace, so the few a test system needs are made beforehand, open to
everyone as on a desktop, in a folder named by PELLARK_DEVICE_NODES, and removed after; a test
binds them where it needs them (the machine's own /dev/fuse is often 0600). Without root,
qemu-aarch64-static or a kernel that gives a user namespace its own binfmt_misc, it says why and
exits with the skip status (default 77) without running the command; likewise when FILE (what
the command needs built) is missing.
"""

import argparse
import ctypes
import os
import shutil
import signal
import sys
import tempfile

CLONE_NEWUSER = 0x10000000
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
BINFMT = "/proc/sys/fs/binfmt_misc"
NAME = "pellark-aarch64"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "stock"))
# The nodes a desktop user's programs open: the stock systems' list.
from stock_system import StockSystem  # noqa: E402

# An ELF64 little-endian executable or shared object for EM_AARCH64 (183). The mask leaves out
# byte 7 (the OS ABI) and bytes 8-10, where a type-2 AppImage carries its magic "AI\x02", so an
# AppImage starts like any other arm64 program.
MAGIC = bytes.fromhex("7f454c460201010000000000000000000200b700")
MASK = bytes.fromhex("ffffffffffffff00000000fffffffffffeffffff")


def escaped(data):
    return "".join(f"\\x{b:02x}" for b in data)


def registration(qemu):
    # F: the interpreter is opened now, so it is found inside a chroot too. C: a setuid program
    # (fusermount3) keeps its rights under the interpreter.
    return f":{NAME}:M::{escaped(MAGIC)}:{escaped(MASK)}:{qemu}:FC"


def fail(message):
    sys.stderr.write(f"binfmt_namespace: {message}\n")
    os._exit(126)


def inside(ready_w, go_r, qemu, command):
    """The child: enters the namespaces, waits for its id maps, registers, runs the command."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
        os.write(ready_w, b"u")
        os._exit(125)
    os.write(ready_w, b"r")
    os.close(ready_w)
    if os.read(go_r, 1) != b"g":
        os._exit(125)
    os.close(go_r)
    # A mount namespace made with a user namespace receives the machine's shared mounts as slaves
    # already, so nothing mounted here reaches the machine; private also keeps the machine's
    # mounts out. In a chroot "/" is no mount point (EINVAL) and stays a slave.
    libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None)
    if libc.mount(b"binfmt_misc", BINFMT.encode(), b"binfmt_misc", 0, None) != 0:
        os._exit(124)
    with open(os.path.join(BINFMT, "register"), "w") as f:
        f.write(registration(qemu))
    os.environ["PELLARK_BINFMT_NAMESPACE"] = "1"
    try:
        os.execvp(command[0], command)
    except OSError as e:
        fail(f"cannot run {command[0]}: {e.strerror}")


def make_device_nodes():
    """A folder of the nodes, on a file system whose nodes can be opened (not nodev)."""
    parent = tempfile.gettempdir()
    if os.statvfs(parent).f_flag & os.ST_NODEV:
        parent = os.getcwd()
    nodes = tempfile.mkdtemp(prefix="pellark-nodes.", dir=parent)
    os.chmod(nodes, 0o755)
    for name, major, minor in StockSystem.DEVICES:
        os.mknod(os.path.join(nodes, name), 0o666 | 0o020000, os.makedev(major, minor))
        os.chmod(os.path.join(nodes, name), 0o666)
    return nodes


def remove_device_nodes(nodes):
    """Only what make_device_nodes made; binds of them ended with the namespace."""
    for name, _, _ in StockSystem.DEVICES:
        if os.path.lexists(os.path.join(nodes, name)):
            os.unlink(os.path.join(nodes, name))
    os.rmdir(nodes)


def run(qemu, command):
    """The command's exit status, or None with a reason when the namespace cannot be made."""
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        os.close(go_w)
        inside(ready_w, go_r, qemu, command)
    os.close(ready_w)
    os.close(go_r)
    state = os.read(ready_r, 1)
    os.close(ready_r)
    if state == b"r":
        try:
            for name in ("uid_map", "gid_map"):
                with open(f"/proc/{pid}/{name}", "w") as f:
                    f.write("0 0 4294967295\n")
            os.write(go_w, b"g")
        except OSError as e:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None, f"cannot map the user ids of a user namespace ({e.strerror})"
    os.close(go_w)
    # An interruption reaches the command, which ends; the namespace ends with it.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _: os.kill(pid, number))
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if state != b"r" or code == 125:
        return None, "this kernel does not let root make a user namespace"
    if code == 124:
        return None, ("this kernel gives a user namespace no binfmt_misc of its own (Linux 6.7 or "
                      "newer does)")
    return code, None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--skip-status", type=int, default=77,
                        help="exit status when the command cannot run (default: 77)")
    parser.add_argument("--requires", help="skip unless this file exists")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if os.environ.get("PELLARK_BINFMT_NAMESPACE") == "1":
        os.execvp(args.command[0], args.command)
    qemu = shutil.which("qemu-aarch64-static")
    reason = None
    if args.requires and not os.path.exists(args.requires):
        reason = f"{args.requires} is missing (make arm64)"
    elif os.geteuid() != 0:
        reason = "needs root to give a user namespace its own binfmt_misc"
    elif qemu is None:
        reason = "qemu-aarch64-static is not installed (scripts/install-deps.sh arm64)"
    else:
        nodes = make_device_nodes()
        os.environ["PELLARK_DEVICE_NODES"] = nodes
        try:
            code, reason = run(os.path.realpath(qemu), args.command)
        finally:
            remove_device_nodes(nodes)
        if reason is None:
            return code
    print(f"arm64: SKIPPED: {' '.join(args.command)}: {reason}", flush=True)
    return args.skip_status


if __name__ == "__main__":
    sys.exit(main())
