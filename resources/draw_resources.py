#!/usr/bin/env python3
"""Draws the updater's banner picture and window icon.

Writes banner.png (430 x 140) and icon.ico (16, 32, 48 and 256 px) next to
this script. Standard library only: the PNG encoder and the ICO container are
written here, so the pictures can be redrawn on any machine with Python 3.
The output is deterministic; run the script again after changing a shape.

    python3 resources/draw_resources.py
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BANNER_WIDTH = 430
BANNER_HEIGHT = 140
ICON_SIZES = (16, 32, 48, 256)
# Entries up to this size are stored as classic bitmaps, which every Windows
# shell reads; larger ones as PNG, the usual form for 256 px.
LARGEST_BITMAP_ENTRY = 48


# --- PNG ------------------------------------------------------------------

def png_bytes(width, height, rgba_rows):
    """An 8-bit RGBA PNG of the given rows (each a bytes of width * 4)."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


# --- ICO ------------------------------------------------------------------

def bmp_entry(size, rgba_rows):
    """A 32-bit icon bitmap: the header, the colour rows bottom-up, the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rgba_rows):
        for x in range(size):
            r, g, b, a = row[4 * x:4 * x + 4]
            colour += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rgba_rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def ico_bytes(images):
    """An .ico container of (size, encoded entry) pairs."""
    offset = 6 + 16 * len(images)
    directory = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    payload = bytearray()
    for size, data in images:
        side = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset + len(payload))
        payload += data
    return bytes(directory + payload)


# --- drawing helpers ---------------------------------------------------------

def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    t = min(max(t, 0.0), 1.0)
    return tuple(lerp(x, y, t) for x, y in zip(c1, c2))


def gradient(stops, t):
    """Colour at t in [0, 1] along (position, colour) stops."""
    t = min(max(t, 0.0), 1.0)
    for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
        if t <= p1:
            return mix(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 0.0)
    return stops[-1][1]


def over(dst, src, alpha):
    return tuple(lerp(d, s, alpha) for d, s in zip(dst, src))


def supersampled(width, height, shade, samples=3):
    """Rows of RGBA bytes; shade(x, y) gives (r, g, b, a) floats for a point."""
    rows = []
    offsets = [(i + 0.5) / samples for i in range(samples)]
    n = samples * samples
    for y in range(height):
        row = bytearray()
        for x in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for oy in offsets:
                for ox in offsets:
                    r, g, b, a = shade(x + ox, y + oy)
                    # Accumulate premultiplied so that edges against
                    # transparency keep their colour.
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / n
            if a > 0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0.0, 0.0, 0.0]
            row += bytes(int(round(min(max(v, 0.0), 255.0))) for v in (*rgb, a * 255.0))
        rows.append(row)
    return rows


def ridge(x, base, waves):
    """Height of a mountain ridge at x: a base line plus sine waves."""
    return base + sum(amp * math.sin(x * freq + phase) for amp, freq, phase in waves)


# --- the banner -------------------------------------------------------------

SKY = [
    (0.00, (22, 27, 66)),
    (0.35, (58, 52, 112)),
    (0.62, (168, 84, 110)),
    (0.82, (238, 146, 92)),
    (1.00, (252, 204, 128)),
]
SUN = (255, 226, 160)
FAR_RANGE = (92, 66, 112)
NEAR_RANGE = (52, 38, 78)
HILL = (26, 20, 44)

# Stars as (x, y, brightness), fixed so that the picture never changes.
STARS = [(23, 9, 0.9), (61, 22, 0.6), (97, 6, 0.8), (141, 17, 0.5), (176, 31, 0.7), (214, 8, 0.9),
         (252, 25, 0.5), (290, 12, 0.8), (331, 5, 0.6), (362, 28, 0.7), (398, 15, 0.9), (421, 33, 0.5),
         (44, 38, 0.4), (120, 41, 0.4), (305, 40, 0.4), (383, 45, 0.3)]

SUN_X, SUN_Y, SUN_R = 318.0, 96.0, 17.0

# The castle on its hill, in banner pixels: (left, right, top) of each block.
CASTLE_BLOCKS = [
    (92, 150, 70),    # curtain wall
    (84, 98, 52),     # left tower
    (144, 158, 56),   # right tower
    (110, 128, 40),   # keep
    (116, 122, 30),   # keep turret
]
CASTLE_BASE = 96
MERLON = 4


def hill_top(x):
    return 88 + 0.0009 * (x - 122) ** 2 + 3 * math.sin(x * 0.05)


def in_castle(x, y):
    if y > hill_top(x) + 6:
        return False
    for left, right, top in CASTLE_BLOCKS:
        if left <= x < right and top <= y <= CASTLE_BASE:
            # Crenellations: every other merlon-wide slot is cut from the top.
            if y < top + MERLON and int((x - left) // MERLON) % 2 == 1:
                return False
            return True
    # Pointed roof on the keep turret.
    cx, top = 119.0, 30.0
    if top - 12 <= y < top and abs(x - cx) <= (y - (top - 12)) * 0.42:
        return True
    return False


def castle_window(x, y):
    """Lit windows: small warm rectangles on the keep and the towers."""
    for wx, wy in ((117, 48), (89, 62), (149, 66), (103, 80), (135, 80)):
        if wx <= x < wx + 3 and wy <= y < wy + 4:
            return True
    return False


def banner_shade(x, y):
    t = y / BANNER_HEIGHT
    colour = gradient(SKY, t)

    # Glow around the low sun, then the sun itself.
    d = math.hypot(x - SUN_X, y - SUN_Y)
    colour = over(colour, SUN, 0.45 * math.exp(-(d / 55.0) ** 2))
    if d <= SUN_R:
        colour = over(colour, SUN, 0.95)

    for sx, sy, brightness in STARS:
        sd = math.hypot(x - sx - 0.5, y - sy - 0.5)
        if sd < 1.2:
            colour = over(colour, (255, 250, 235), brightness * (1.0 - sd / 1.2) * (1.0 - t))

    far = ridge(x, 92, [(9, 0.021, 0.4), (5, 0.057, 1.3), (2, 0.13, 2.2)])
    if y >= far:
        colour = over(colour, FAR_RANGE, 0.85)
    near = ridge(x, 112, [(10, 0.016, 2.1), (6, 0.043, 0.2), (2.5, 0.11, 1.0)])
    if y >= near:
        colour = NEAR_RANGE
    if y >= hill_top(x):
        colour = HILL
    if in_castle(x, y):
        colour = (255, 196, 110) if castle_window(x, y) else HILL

    # Mist along the valley floor.
    mist = max(0.0, (y - 118) / 22.0)
    colour = over(colour, (150, 110, 150), 0.35 * mist)
    return (*colour, 1.0)


# --- the icon ---------------------------------------------------------------

ICON_BG_TOP = (64, 92, 168)
ICON_BG_BOTTOM = (28, 36, 86)
ICON_TOWER = (246, 222, 170)
ICON_DOOR = (40, 36, 70)


def rounded_square(u, v, radius):
    """Whether (u, v) in [0, 1]^2 lies inside a square with rounded corners."""
    cu = min(max(u, radius), 1 - radius)
    cv = min(max(v, radius), 1 - radius)
    return math.hypot(u - cu, v - cv) <= radius


def icon_tower(u, v):
    """A stylised castle tower in the unit square."""
    left, right, top, bottom = 0.30, 0.70, 0.30, 0.84
    if left <= u <= right and top <= v <= bottom:
        if v < top + 0.10:
            slot = int((u - left) / ((right - left) / 5))
            return slot % 2 == 0
        return True
    # The flag on its pole.
    if 0.485 <= u <= 0.515 and 0.12 <= v < top:
        return True
    if 0.515 <= u <= 0.66 and 0.12 <= v <= 0.12 + 0.10 * (1 - (u - 0.515) / 0.145):
        return True
    return False


def icon_door(u, v):
    return 0.43 <= u <= 0.57 and 0.66 <= v <= 0.84 or math.hypot(u - 0.5, v - 0.66) <= 0.07 and v < 0.66


def icon_shade_for(size):
    def shade(x, y):
        u, v = x / size, y / size
        if not rounded_square(u, v, 0.18):
            return (0.0, 0.0, 0.0, 0.0)
        colour = mix(ICON_BG_TOP, ICON_BG_BOTTOM, v)
        if icon_tower(u, v):
            colour = ICON_DOOR if icon_door(u, v) else ICON_TOWER
        return (*colour, 1.0)
    return shade


def main():
    banner = supersampled(BANNER_WIDTH, BANNER_HEIGHT, banner_shade)
    with open(os.path.join(HERE, "banner.png"), "wb") as f:
        f.write(png_bytes(BANNER_WIDTH, BANNER_HEIGHT, banner))

    entries = []
    for size in ICON_SIZES:
        rows = supersampled(size, size, icon_shade_for(size), samples=4 if size <= 48 else 2)
        if size <= LARGEST_BITMAP_ENTRY:
            entries.append((size, bmp_entry(size, rows)))
        else:
            entries.append((size, png_bytes(size, size, rows)))
    with open(os.path.join(HERE, "icon.ico"), "wb") as f:
        f.write(ico_bytes(entries))


if __name__ == "__main__":
    main()
