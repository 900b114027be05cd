"""Writes stored.zip, zstd.zip and bzip2.zip into the folder given, for
extract_bench.sh: the same files in each, 20,000 tiny ones (where opening
entries and files costs most) and four of 25 MB (where the copy and the
writes do). Python's zipfile writes no zstd entries, so the records are
written here; zstd comes from python3-zstandard. A zip already there is kept.
"""
import bz2
import os
import random
import struct
import sys
import zlib

import zstandard

work = sys.argv[1]
rng = random.Random(11)
words = [os.urandom(rng.randint(3, 12)).hex().encode() for _ in range(4000)]
pool = b" ".join(rng.choice(words) for _ in range(1 << 20))[: 8 << 20]


def data(size):
    start = rng.randrange(0, len(pool) - min(size, len(pool)) + 1)
    out = pool[start:start + size]
    while len(out) < size:
        out += pool[: size - len(out)]
    return out


files = [("TinyMod/d%03d/f%05d.txt" % (i % 200, i), data(rng.randint(100, 1900))) for i in range(20000)]
files += [("TinyMod/assets/big%d.bin" % i, data(25 << 20)) for i in range(4)]

# label: (method, version needed, compressor)
methods = {
    "stored": (0, 20, lambda b: b),
    "zstd": (93, 63, lambda b: zstandard.ZstdCompressor(level=3).compress(b)),
    "bzip2": (12, 46, lambda b: bz2.compress(b, 9)),
}
for label, (method, version, pack) in methods.items():
    path = os.path.join(work, label + ".zip")
    if os.path.exists(path):
        continue
    central, offset = [], 0
    with open(path + ".tmp", "wb") as out:
        for name, raw in files:
            n, packed = name.encode(), pack(raw)
            sizes = (zlib.crc32(raw), len(packed), len(raw), len(n))
            out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, version, 0x800, method, 0, 0, *sizes, 0))
            out.write(n + packed)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, version, 0x800, method,
                                       0, 0, *sizes, 0, 0, 0, 0, 0, offset) + n)
            offset += 30 + len(n) + len(packed)
        cd = b"".join(central)
        out.write(cd)
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(files), len(files), len(cd), offset, 0))
    os.rename(path + ".tmp", path)
