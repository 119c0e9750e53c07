#!/usr/bin/env python3
"""Draws the status item's icon: a camera with its lens, 22 x 22.

Writes brisol-hub.png (black on transparent: only its alpha matters, the
desktop or the item colours it) and brisol-hub-symbolic.svg (the same shapes
as vectors, which desktops tint to their panel's text colour). Both come from
the one description below, so they stay alike. Run it again after changing it:

    python3 src/tray/icons/make_icons.py
"""
import os
import struct
import zlib

SIZE = 22
SAMPLES = 8  # per pixel and axis, for smooth edges

# Shapes as (kind, geometry); each "ring" or "frame" is an outline.
BODY = (2.0, 6.0, 20.0, 19.0, 3.0)        # rounded rectangle x0, y0, x1, y1, radius
BODY_INNER = (4.0, 8.0, 18.0, 17.0, 1.0)
HUMP = (6.0, 3.0, 12.0, 6.5, 1.0)         # the viewfinder on top of the body
LENS = (11.0, 12.5, 3.5, 2.0)            # centre x, y, outer radius, inner radius
PUPIL = (11.0, 12.5, 0.75)


def in_rounded(x, y, r):
    x0, y0, x1, y1, rad = r
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + rad), x1 - rad)
    cy = min(max(y, y0 + rad), y1 - rad)
    return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside(x, y):
    lx, ly, outer, inner = LENS
    if in_circle(x, y, *PUPIL):
        return True
    if in_circle(x, y, lx, ly, outer):
        return not in_circle(x, y, lx, ly, inner)
    if in_rounded(x, y, HUMP):
        return True
    return in_rounded(x, y, BODY) and not in_rounded(x, y, BODY_INNER)


def png():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            hits = sum(
                inside(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                for sy in range(SAMPLES)
                for sx in range(SAMPLES)
            )
            row += bytes([0, 0, 0, round(255 * hits / SAMPLES**2)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


def rounded_path(r):
    x0, y0, x1, y1, rad = r
    return (f"M{x0 + rad:g},{y0:g}H{x1 - rad:g}A{rad:g},{rad:g} 0 0 1 {x1:g},{y0 + rad:g}V{y1 - rad:g}"
            f"A{rad:g},{rad:g} 0 0 1 {x1 - rad:g},{y1:g}H{x0 + rad:g}A{rad:g},{rad:g} 0 0 1 {x0:g},{y1 - rad:g}"
            f"V{y0 + rad:g}A{rad:g},{rad:g} 0 0 1 {x0 + rad:g},{y0:g}Z")


def circle_path(cx, cy, r):
    return f"M{cx - r:g},{cy:g}A{r:g},{r:g} 0 1 0 {cx + r:g},{cy:g}A{r:g},{r:g} 0 1 0 {cx - r:g},{cy:g}Z"


def svg():
    lx, ly, outer, inner = LENS
    # Desktops that tint symbolic icons repaint every fill; the class lets
    # the ones that use a colour scheme stylesheet do the same.
    paths = [
        rounded_path(BODY) + rounded_path(BODY_INNER),
        rounded_path(HUMP),
        circle_path(lx, ly, outer) + circle_path(lx, ly, inner),
        circle_path(*PUPIL),
    ]
    body = "\n".join(
        f'  <path class="ColorScheme-Text" fill="currentColor" fill-rule="evenodd" d="{d}"/>' for d in paths)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">\n'
            '  <style id="current-color-scheme">.ColorScheme-Text { color: #232629; }</style>\n'
            f"{body}\n</svg>\n")


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "brisol-hub.png"), "wb") as f:
        f.write(png())
    with open(os.path.join(here, "brisol-hub-symbolic.svg"), "w") as f:
        f.write(svg())
