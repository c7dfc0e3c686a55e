#!/usr/bin/env python3
"""Draws the program's logo, a transparent 128x128 PNG, into src/web/kavrel-logo.png.

The mark is a rounded square in the page's blue with a white "K" of three strokes. Drawn with 4x4
supersampling for smooth edges, using only the standard library.
"""
import math
import pathlib
import struct
import zlib

SIZE = 128
SAMPLES = 4
BLUE = (37, 99, 235)
CYAN = (34, 211, 238)


def inside_rounded_square(x, y, margin=6, radius=26):
    lo, hi = margin, SIZE - margin
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and lo <= x <= hi and lo <= y <= hi


def near_segment(x, y, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return math.hypot(x - px, y - py) <= half_width


def in_letter(x, y):
    return (near_segment(x, y, 44, 34, 44, 94, 8) or near_segment(x, y, 48, 66, 86, 34, 8)
            or near_segment(x, y, 58, 58, 88, 94, 8))


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if not inside_rounded_square(x, y):
                continue
            if in_letter(x, y):
                colour = (255, 255, 255)
            else:
                mix = (x + y) / (2 * SIZE)
                colour = tuple(round(b + (c - b) * mix) for b, c in zip(BLUE, CYAN))
            for i in range(3):
                acc[i] += colour[i]
            acc[3] += 1
    if acc[3] == 0:
        return (0, 0, 0, 0)
    count = acc[3]
    return (round(acc[0] / count), round(acc[1] / count), round(acc[2] / count),
            round(255 * count / (SAMPLES * SAMPLES)))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)
        for px in range(SIZE):
            rows.extend(pixel(px, py))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))
    target = pathlib.Path(__file__).resolve().parent.parent / "src" / "web" / "kavrel-logo.png"
    target.write_bytes(png)


if __name__ == "__main__":
    main()
