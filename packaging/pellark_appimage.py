"""The type-2 AppImage layout shared by the packaging tools: an ELF runtime with the magic
"AI\\x02" at bytes 8-10, followed directly by a squashfs image. The image starts where the ELF
ends as its header describes it, e_shoff + e_shnum * e_shentsize; the release check works that
out with the runtime's own code, and these functions ask it."""

import os
import struct
import subprocess
import tempfile

import pellark_release_check

# The manifest's machineArchitecture values the release tools make AppImages for, and the ELF
# machine (e_machine) of the programs such an AppImage holds.
MACHINES = {"x64": (62, "x86-64"), "arm64": (183, "AArch64")}

MAGIC = b"AI\x02"
MAGIC_AT = 8


def elf_machine(head):
    """e_machine from the first bytes of an ELF file, or None when they are not an ELF header."""
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    order = {1: "<", 2: ">"}.get(head[5])
    if order is None:
        return None
    return struct.unpack_from(order + "H", head, 18)[0]


def machine_name(machine):
    """The name of an ELF machine as `file` says it, for messages."""
    for number, name in MACHINES.values():
        if number == machine:
            return name
    return f"ELF machine {machine}"


def image_offset(path, release_check):
    """Where the squashfs image of the AppImage at `path` starts, or None if it is not a type-2
    AppImage with an image there."""
    found, offset = pellark_release_check.ask(release_check, "--image-offset", path)
    return int(offset) if found else None


def runtime_with_magic(path, release_check):
    """The runtime's bytes with the magic in place. Refuses a runtime whose section header table
    does not end the file, because such a runtime would look for its image in the wrong place."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    found, end = pellark_release_check.ask(release_check, "--elf-end", path)
    if not found:
        raise ValueError(f"{path} is not an ELF executable with a section header table ({end})")
    if int(end) != len(data):
        raise ValueError(f"{path} does not end with its section header table"
                         f" (the table ends at {end}, the file at {len(data)})")
    present = bytes(data[MAGIC_AT:MAGIC_AT + len(MAGIC)])
    if present not in (b"\0" * len(MAGIC), MAGIC):
        raise ValueError(f"{path} has other data at bytes {MAGIC_AT}-{MAGIC_AT + len(MAGIC) - 1}")
    data[MAGIC_AT:MAGIC_AT + len(MAGIC)] = MAGIC
    return bytes(data)


def image_file(path, member, release_check):
    """The bytes of `member` (a path such as "usr/bin/sq.version") in the AppImage's image, read
    with unsquashfs; None when the image holds no regular file of that name. ValueError when
    `path` is not a type-2 AppImage."""
    offset = image_offset(path, release_check)
    if offset is None:
        raise ValueError(f"{path} is not a type-2 AppImage")
    with tempfile.TemporaryDirectory(prefix="pellark-image-") as work:
        target = os.path.join(work, "root")
        done = subprocess.run(["unsquashfs", "-q", "-n", "-o", str(offset), "-d", target, path,
                               member], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = os.path.join(target, *member.split("/"))
        if done.returncode != 0 or os.path.islink(found) or not os.path.isfile(found):
            return None
        with open(found, "rb") as f:
            return f.read()
