#!/usr/bin/env python3
"""Draws the page's 27 interface images (dist/ui/*.png). Standard library only,
and deterministic: the same script always gives the same bytes.

  generate_ui_images.py          rewrite the images in place
  generate_ui_images.py --check  exit 1 when a committed image differs

The glyphs are white on transparency: the style sheet recolours them where
they are used. The brand glyph (icon-shop) carries its own colours. Shapes are
described in unit coordinates (x to the right, y downwards) and anti-aliased
by supersampling.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons"))
from generate_icons import png  # noqa: E402  (one PNG writer for both generators)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "dist", "ui")

WHITE = (255, 255, 255)
BG0 = (0x12, 0x15, 0x1F)
BG1 = (0x1A, 0x1F, 0x2C)
BG3 = (0x2C, 0x33, 0x45)
BLUE = (0x55, 0xB7, 0xEA)
ORANGE = (0xD4, 0x89, 0x3A)
GOLD = (0xF0, 0xC1, 0x4A)


# ---- Shapes: functions (x, y) -> bool ----------------------------------------

def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, width):
    lo, hi = (r - width / 2) ** 2, (r + width / 2) ** 2
    return lambda x, y: lo <= (x - cx) ** 2 + (y - cy) ** 2 <= hi


def arc(cx, cy, r, width, start_deg, end_deg):
    """Part of a ring from start to end angle (degrees, clockwise from 3 o'clock)."""
    band = ring(cx, cy, r, width)

    def inside(x, y):
        if not band(x, y):
            return False
        a = math.degrees(math.atan2(y - cy, x - cx)) % 360
        s, e = start_deg % 360, end_deg % 360
        return s <= a <= e if s <= e else a >= s or a <= e
    return inside


def segment(ax, ay, bx, by, width):
    """A stroke with round caps from a to b."""
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    half2 = (width / 2) ** 2

    def inside(x, y):
        t = ((x - ax) * dx + (y - ay) * dy) / length2
        t = min(1.0, max(0.0, t))
        px, py = ax + t * dx - x, ay + t * dy - y
        return px * px + py * py <= half2
    return inside


def polyline(points, width):
    return union(*[segment(*points[i], *points[i + 1], width) for i in range(len(points) - 1)])


def polygon(points):
    def inside(x, y):
        hit = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, *holes):
    return lambda x, y: shape(x, y) and not any(h(x, y) for h in holes)


def outline_rounded(x0, y0, x1, y1, r, w):
    return minus(rounded(x0, y0, x1, y1, r), rounded(x0 + w, y0 + w, x1 - w, y1 - w, max(r - w, 0)))


# ---- Rendering -------------------------------------------------------------

def render(width, height, layers, samples=4):
    """RGBA bytes: layers is a list of (shape, colour, alpha 0..1) painted in order
    over transparency."""
    out = bytearray()
    n = samples
    offsets = [(i + 0.5) / n for i in range(n)]
    for py in range(height):
        for px in range(width):
            # Accumulate premultiplied colour over the subsamples.
            acc = [0.0, 0.0, 0.0, 0.0]
            for oy in offsets:
                y = (py + oy) / height
                for ox in offsets:
                    x = (px + ox) / width
                    r = g = b = a = 0.0
                    for shape, colour, alpha in layers:
                        if shape(x, y):
                            r = colour[0] * alpha + r * (1 - alpha)
                            g = colour[1] * alpha + g * (1 - alpha)
                            b = colour[2] * alpha + b * (1 - alpha)
                            a = alpha + a * (1 - alpha)
                    acc[0] += r
                    acc[1] += g
                    acc[2] += b
                    acc[3] += a
            count = n * n
            a = acc[3] / count
            if a <= 0:
                out += b"\x00\x00\x00\x00"
                continue
            out += bytes(min(255, round(acc[i] / count / a)) for i in range(3))
            out.append(min(255, round(a * 255)))
    return bytes(out)


def glyph(*shapes):
    """A white 64 x 64 glyph."""
    return (64, 64, [(union(*shapes), WHITE, 1.0)])


# ---- The images ----------------------------------------------------------------

def shop_front():
    # The application's shop front (as in the window icon) on a warm tile.
    awning = rect(0.22, 0.24, 0.78, 0.33)
    r = (0.78 - 0.22) / 6
    scallops = [circle(0.22 + r * (2 * i + 1), 0.33, r) for i in range(3)]
    scallop_band = minus(union(*scallops), rect(0, 0, 1, 0.33))
    posts = [rect(0.27, 0.45, 0.34, 0.60), rect(0.66, 0.45, 0.73, 0.60)]
    counter = union(rect(0.19, 0.58, 0.81, 0.66), rect(0.25, 0.66, 0.75, 0.79))
    tile = rounded(0.04, 0.04, 0.96, 0.96, 0.24)
    tile_top = minus(tile, rect(0, 0.5, 1, 1))
    return (64, 64, [
        (tile, ORANGE, 1.0),
        (tile_top, (0xE3, 0x9B, 0x4A), 1.0),
        (outline_rounded(0.04, 0.04, 0.96, 0.96, 0.24, 0.03), WHITE, 0.25),
        (union(awning, scallop_band, *posts, counter), WHITE, 1.0),
    ])


def gear(teeth=8):
    body = circle(0.5, 0.5, 0.30)
    tooth_shapes = []
    for i in range(teeth):
        a = 2 * math.pi * i / teeth
        c, s = math.cos(a), math.sin(a)
        # A short thick stroke pointing outwards.
        tooth_shapes.append(segment(0.5 + c * 0.28, 0.5 + s * 0.28, 0.5 + c * 0.38, 0.5 + s * 0.38, 0.13))
    return glyph(minus(union(body, *tooth_shapes), circle(0.5, 0.5, 0.12)))


def images():
    w = 0.09  # stroke width of the line glyphs
    return {
        "bg-outline.png": (96, 96, [
            (rounded(0.02, 0.02, 0.98, 0.98, 0.18), BG0, 0.6),
            (outline_rounded(0.02, 0.02, 0.98, 0.98, 0.18, 0.03), WHITE, 0.5)]),
        "btn-circle.png": (64, 64, [
            (circle(0.5, 0.5, 0.46), BG3, 1.0),
            (ring(0.5, 0.5, 0.445, 0.03), WHITE, 0.3)]),
        "btn-round.png": (128, 48, [
            (rounded(0.01, 0.03, 0.99, 0.97, 0.23), BG3, 1.0),
            (outline_rounded(0.01, 0.03, 0.99, 0.97, 0.23, 0.02), WHITE, 0.25)]),
        "btn-square.png": (64, 64, [
            (rounded(0.04, 0.04, 0.96, 0.96, 0.2), BG3, 1.0),
            (outline_rounded(0.04, 0.04, 0.96, 0.96, 0.2, 0.03), WHITE, 0.3)]),
        "frame-item-bg.png": (96, 96, [(rounded(0.02, 0.02, 0.98, 0.98, 0.16), BG1, 1.0)]),
        "frame-item.png": (96, 96, [
            (outline_rounded(0.02, 0.02, 0.98, 0.98, 0.16, 0.04), BLUE, 0.8)]),
        "icon-arrow-left.png": glyph(
            polyline([(0.55, 0.22), (0.27, 0.5), (0.55, 0.78)], w + 0.02),
            segment(0.3, 0.5, 0.78, 0.5, w + 0.02)),
        "icon-back.png": glyph(
            arc(0.52, 0.56, 0.24, w, 270, 90),
            segment(0.52, 0.32, 0.3, 0.32, w),
            segment(0.52, 0.80, 0.34, 0.80, w),
            polygon([(0.16, 0.32), (0.36, 0.16), (0.36, 0.48)])),
        "icon-badge.png": glyph(minus(
            polygon([(0.5, 0.1), (0.84, 0.24), (0.8, 0.58), (0.5, 0.9), (0.2, 0.58), (0.16, 0.24)]),
            polygon([(0.5, 0.28), (0.56, 0.44), (0.72, 0.44), (0.59, 0.54), (0.64, 0.7),
                     (0.5, 0.6), (0.36, 0.7), (0.41, 0.54), (0.28, 0.44), (0.44, 0.44)]))),
        "icon-check.png": glyph(polyline([(0.2, 0.52), (0.42, 0.73), (0.8, 0.28)], 0.13)),
        "icon-close.png": glyph(segment(0.24, 0.24, 0.76, 0.76, 0.11),
                                segment(0.76, 0.24, 0.24, 0.76, 0.11)),
        "icon-coin.png": (64, 64, [
            (circle(0.5, 0.5, 0.42), GOLD, 1.0),
            (ring(0.5, 0.5, 0.3, 0.05), (0xB5, 0x8A, 0x20), 1.0),
            (rect(0.45, 0.34, 0.55, 0.66), (0xB5, 0x8A, 0x20), 1.0)]),
        "icon-document.png": glyph(
            minus(polygon([(0.22, 0.1), (0.6, 0.1), (0.8, 0.3), (0.8, 0.9), (0.22, 0.9)]),
                  polygon([(0.3, 0.18), (0.56, 0.18), (0.56, 0.34), (0.72, 0.34), (0.72, 0.82),
                           (0.3, 0.82)])),
            segment(0.38, 0.5, 0.64, 0.5, 0.07), segment(0.38, 0.64, 0.64, 0.64, 0.07)),
        "icon-download.png": glyph(
            segment(0.5, 0.14, 0.5, 0.56, w + 0.02),
            polyline([(0.3, 0.42), (0.5, 0.62), (0.7, 0.42)], w + 0.02),
            polyline([(0.18, 0.66), (0.18, 0.84), (0.82, 0.84), (0.82, 0.66)], w + 0.02)),
        "icon-folder.png": glyph(
            polygon([(0.1, 0.24), (0.4, 0.24), (0.48, 0.32), (0.9, 0.32), (0.9, 0.8), (0.1, 0.8)])),
        "icon-info.png": glyph(minus(circle(0.5, 0.5, 0.4),
                                     circle(0.5, 0.32, 0.06), rect(0.45, 0.44, 0.55, 0.74))),
        "icon-mod.png": glyph(
            polygon([(0.5, 0.12), (0.84, 0.3), (0.5, 0.48), (0.16, 0.3)]),
            polygon([(0.14, 0.36), (0.46, 0.54), (0.46, 0.9), (0.14, 0.72)]),
            polygon([(0.86, 0.36), (0.54, 0.54), (0.54, 0.9), (0.86, 0.72)])),
        "icon-refresh.png": glyph(
            arc(0.5, 0.52, 0.28, w + 0.01, 320, 250),
            polygon([(0.44, 0.08), (0.64, 0.24), (0.42, 0.38)])),
        "icon-search.png": glyph(ring(0.43, 0.43, 0.23, w + 0.02),
                                 segment(0.6, 0.6, 0.82, 0.82, 0.13)),
        "icon-settings-wheel.png": gear(),
        "icon-settings.png": glyph(
            segment(0.16, 0.28, 0.84, 0.28, 0.07), circle(0.36, 0.28, 0.1),
            segment(0.16, 0.5, 0.84, 0.5, 0.07), circle(0.64, 0.5, 0.1),
            segment(0.16, 0.72, 0.84, 0.72, 0.07), circle(0.44, 0.72, 0.1)),
        "icon-shop.png": shop_front(),
        "icon-take.png": glyph(
            segment(0.5, 0.6, 0.5, 0.16, w + 0.02),
            polyline([(0.3, 0.36), (0.5, 0.16), (0.7, 0.36)], w + 0.02),
            polyline([(0.18, 0.66), (0.18, 0.84), (0.82, 0.84), (0.82, 0.66)], w + 0.02)),
        "icon-trash.png": glyph(
            rounded(0.16, 0.2, 0.84, 0.29, 0.04), rounded(0.38, 0.1, 0.62, 0.22, 0.04),
            minus(polygon([(0.22, 0.32), (0.78, 0.32), (0.72, 0.9), (0.28, 0.9)]),
                  rect(0.36, 0.42, 0.42, 0.8), rect(0.58, 0.42, 0.64, 0.8))),
        "panel-board.png": (128, 96, [
            (rounded(0.01, 0.01, 0.99, 0.99, 0.12), BG1, 1.0),
            (outline_rounded(0.01, 0.01, 0.99, 0.99, 0.12, 0.02), WHITE, 0.12)]),
        "tab-bg.png": (96, 40, [(rounded(0.02, 0.05, 0.98, 0.95, 0.2), BG3, 1.0)]),
        "tab-focus.png": (96, 40, [
            (rounded(0.02, 0.05, 0.98, 0.95, 0.2), BLUE, 0.28),
            (outline_rounded(0.02, 0.05, 0.98, 0.95, 0.2, 0.05), BLUE, 1.0)]),
    }


def outputs():
    return {name: png(width, height, render(width, height, layers))
            for name, (width, height, layers) in sorted(images().items())}


def main():
    check = sys.argv[1:] == ["--check"]
    stale = []
    os.makedirs(OUT_DIR, exist_ok=True)
    for name, data in outputs().items():
        path = os.path.join(OUT_DIR, name)
        if check:
            try:
                with open(path, "rb") as f:
                    same = f.read() == data
            except OSError:
                same = False
            if not same:
                stale.append("dist/ui/" + name)
        else:
            with open(path, "wb") as f:
                f.write(data)
    if check:
        extra = sorted(set(os.listdir(OUT_DIR)) - set(images()))
        stale += ["dist/ui/" + name + " (not drawn here)" for name in extra]
    if stale:
        print("ui images out of date (run tools/generate_ui_images.py): " + ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
