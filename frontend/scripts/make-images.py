#!/usr/bin/env python3
"""Draws the product logo (public/logo.png, 340x156) and icon (public/favicon.ico) from code.

Run from frontend/: python3 scripts/make-images.py. Only the standard library is used.
"""
import math
import struct
import zlib

FONT = {  # 5x7 block letters
    "K": ["X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "S": [".XXXX", "X....", "X....", ".XXX.", "....X", "....X", "XXXX."],
    "T": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."],
    "O": [".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
}

BLUE = (21, 76, 121, 255)
ORANGE = (240, 140, 0, 255)
CLEAR = (0, 0, 0, 0)


def canvas(w, h, fill=CLEAR):
    return [[fill] * w for _ in range(h)]


def badge(img, x0, y0, size):
    """A rounded blue square with an antenna and three radio waves."""
    r = size * 0.18
    for y in range(size):
        for x in range(size):
            dx = max(r - x, 0, x - (size - 1 - r))
            dy = max(r - y, 0, y - (size - 1 - r))
            if dx * dx + dy * dy <= r * r:
                img[y0 + y][x0 + x] = BLUE
    cx, cy = x0 + size / 2, y0 + size * 0.62
    for y in range(size):
        for x in range(size):
            px, py = x0 + x + 0.5, y0 + y + 0.5
            d = math.hypot(px - cx, py - cy)
            ang = math.degrees(math.atan2(cy - py, px - cx))
            for k in (1, 2, 3):
                rad = size * 0.11 * k
                if 45 <= ang <= 135 and abs(d - rad) <= size * 0.035:
                    img[y0 + y][x0 + x] = ORANGE
            if d <= size * 0.06:
                img[y0 + y][x0 + x] = ORANGE
            if abs(px - cx) <= size * 0.03 and cy <= py <= y0 + size * 0.88:
                img[y0 + y][x0 + x] = (255, 255, 255, 255)


def text(img, x0, y0, word, scale, color):
    x = x0
    for ch in word:
        for row, bits in enumerate(FONT[ch]):
            for col, bit in enumerate(bits):
                if bit == "X":
                    for yy in range(scale):
                        for xx in range(scale):
                            img[y0 + row * scale + yy][x + col * scale + xx] = color
        x += 6 * scale


def png(img):
    h, w = len(img), len(img[0])
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in img)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    logo = canvas(340, 156)
    badge(logo, 8, 18, 120)
    text(logo, 144, 50, "KESTOR", 5, BLUE)
    for x in range(144, 319):
        for y in range(96, 101):
            logo[y][x] = ORANGE
    with open("public/logo.png", "wb") as f:
        f.write(png(logo))

    sizes = [64, 32, 24, 16]
    images = []
    for s in sizes:
        icon = canvas(s, s)
        badge(icon, 0, 0, s)
        images.append(png(icon))
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries = b""
    for s, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open("public/favicon.ico", "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main()
