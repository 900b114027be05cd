#!/usr/bin/env python3
"""Draws the application icon (a white shop front on #12151F) and writes every
icon file the program and its packages use. Standard library only, and
deterministic: the same script always gives the same bytes.

  generate_icons.py          rewrite the outputs in place
  generate_icons.py --check  exit 1 when a committed output differs

Outputs (paths from the repository root):
  icons/32x32.png, icons/128x128.png, icons/128x128@2x.png (256), icons/icon.png (512)
  icons/icon.ico   six PNG images: 16, 24, 32, 48, 64, 256
  icons/icon.icns  PNG images: 16, 32, 64, 128, 256, 512
  src/lib/app_config_icon.h    the 32 x 32 RGBA window icon as a C array
"""
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BACKGROUND = (0x12, 0x15, 0x1F)
GLYPH = (0xFF, 0xFF, 0xFF)

# The glyph in unit coordinates (y grows downwards): an awning band with three
# scallops hanging from it, two posts, and a counter.
AWNING = (0.17, 0.20, 0.83, 0.30)  # x0, y0, x1, y1
SCALLOP_R = (AWNING[2] - AWNING[0]) / 6
POSTS = ((0.22, 0.45, 0.30, 0.60), (0.70, 0.45, 0.78, 0.60))
COUNTER_TOP = (0.14, 0.58, 0.86, 0.66)
COUNTER_FRONT = (0.20, 0.66, 0.80, 0.82)


def inside(x, y):
    def in_rect(r):
        return r[0] <= x < r[2] and r[1] <= y < r[3]

    if in_rect(AWNING) or in_rect(COUNTER_TOP) or in_rect(COUNTER_FRONT):
        return True
    if any(in_rect(p) for p in POSTS):
        return True
    if AWNING[3] <= y < AWNING[3] + SCALLOP_R:
        for i in range(3):
            cx = AWNING[0] + SCALLOP_R * (2 * i + 1)
            if (x - cx) ** 2 + (y - AWNING[3]) ** 2 < SCALLOP_R ** 2:
                return True
    return False


def render(size):
    """RGBA bytes of the icon at size x size, anti-aliased by supersampling."""
    n = 8 if size <= 64 else 4 if size <= 256 else 2
    out = bytearray()
    for py in range(size):
        for px in range(size):
            hits = 0
            for sy in range(n):
                y = (py + (sy + 0.5) / n) / size
                for sx in range(n):
                    if inside((px + (sx + 0.5) / n) / size, y):
                        hits += 1
            a = hits / (n * n)
            out += bytes(round(b * (1 - a) + g * a) for b, g in zip(BACKGROUND, GLYPH))
            out.append(255)
    return bytes(out)


def png(width, height, rgba):
    """An 8-bit RGBA PNG of rows top to bottom (also used by tools/generate_ui_images.py)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = width * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An ICO file whose entries are PNG images; images: [(size, png bytes)]."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 means 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def icns(images):
    """An ICNS file of PNG entries; images: [(type code, png bytes)]."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def c_array(rgba):
    lines = []
    for i in range(0, len(rgba), 16):
        lines.append(", ".join("0x%02x" % b for b in rgba[i:i + 16]) + ",")
    return ("// The 32 x 32 RGBA window icon, written by icons/generate_icons.py.\n"
            "#pragma once\n\n#include <cstdint>\n\n// clang-format off\n"
            "namespace lib {\n\ninline constexpr std::uint8_t kWindowIconRgba[] = {\n" +
            "\n".join(lines) + "\n};\n\n}  // namespace lib\n")


def outputs():
    cache = {}

    def image(size):
        if size not in cache:
            cache[size] = png(size, size, render(size))
        return cache[size]

    return {
        "icons/32x32.png": image(32),
        "icons/128x128.png": image(128),
        "icons/128x128@2x.png": image(256),
        "icons/icon.png": image(512),
        "icons/icon.ico": ico([(s, image(s)) for s in (16, 24, 32, 48, 64, 256)]),
        "icons/icon.icns": icns([(b"icp4", image(16)), (b"icp5", image(32)),
                                 (b"icp6", image(64)), (b"ic07", image(128)),
                                 (b"ic08", image(256)), (b"ic09", image(512))]),
        "src/lib/app_config_icon.h": c_array(render(32)).encode(),
    }


def main():
    check = sys.argv[1:] == ["--check"]
    stale = []
    for rel, data in outputs().items():
        path = os.path.join(ROOT, rel)
        if check:
            try:
                with open(path, "rb") as f:
                    same = f.read() == data
            except OSError:
                same = False
            if not same:
                stale.append(rel)
        else:
            with open(path, "wb") as f:
                f.write(data)
    if stale:
        print("icons out of date (run icons/generate_icons.py): " + ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
