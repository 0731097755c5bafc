#!/usr/bin/python3
"""A realistic application bundle for the delta figures, the same bytes from the same seed: the
built bundle plus about 50 MiB of engine data (a 20 MiB asset, a 10 MiB table, 8 MiB of
compiled code, 400 small assets), half of it compressible, as a UI engine ships it. CHANGE makes
the next release from it:

  base     the release users have
  bump     nothing but the version (make-appimage writes it)
  code     a few bytes of the updater library, as one changed line of code gives
  asset    100 KiB rewritten inside the 20 MiB asset, and a new 2 MiB asset
  many     31 % of the files rewritten (by count: small assets), the code change too

usage: delta_appdir.py BUNDLE OUT SEED CHANGE"""

import os
import random
import shutil
import sys

MIB = 1 << 20


def half_compressible(rng, size):
    """Bytes at about 4 bits each: random bytes folded onto 16 letters, in runs between random
    stretches, like packed assets and string tables."""
    letters = bytes(range(0x61, 0x71)) * 16
    fold = bytes.maketrans(bytes(range(256)), letters)
    out = bytearray()
    while len(out) < size:
        n = rng.randrange(4096, 65536)
        block = rng.randbytes(n)
        out += block if rng.random() < 0.3 else block.translate(fold)
    return bytes(out[:size])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in ("base", "bump", "code", "asset", "many"):
        sys.exit(__doc__)
    bundle, out, seed, change = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    shutil.copytree(bundle, out, symlinks=True)
    rng = random.Random(seed)
    data = os.path.join(out, "data", "flutter_assets")
    asset = bytearray(half_compressible(rng, 20 * MIB))
    table = half_compressible(rng, 10 * MIB)
    code = half_compressible(rng, 8 * MIB)
    small = [half_compressible(rng, rng.randrange(1024, 60 * 1024)) for _ in range(400)]

    changed = random.Random(seed + 1)
    if change == "asset":
        asset[8 * MIB:8 * MIB + 100 * 1024] = changed.randbytes(100 * 1024)
        write(os.path.join(data, "new_asset.bin"), half_compressible(changed, 2 * MIB))
    if change == "many":
        for i in changed.sample(range(len(small)), k=len(small) * 31 // 100):
            small[i] = half_compressible(changed, len(small[i]))
    if change in ("code", "many"):
        library = os.path.join(out, "lib", "libpellark_updater.so")
        with open(library, "r+b") as f:
            f.seek(os.path.getsize(library) // 2)
            f.write(changed.randbytes(24))

    write(os.path.join(data, "asset.bin"), bytes(asset))
    write(os.path.join(out, "data", "icudtl.dat"), table)
    write(os.path.join(out, "lib", "libapp.so"), code)
    for i, content in enumerate(small):
        write(os.path.join(data, "assets", f"{i:03d}.dat"), content)


if __name__ == "__main__":
    main()
