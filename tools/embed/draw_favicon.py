#!/usr/bin/env python3
"""Draws web/favicon.ico: a yellow pencil over an open square, on a dark tile.
Writes 16, 32 and 48 pixel images (PNG inside ICO). Run once; the output is committed."""
import math
import struct
import sys
import zlib


def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def shade(x, y):
    """Colour (r, g, b, a) at a point of the unit tile, 0..1 coordinates."""
    bg = (39, 43, 48, 255)
    # Rounded dark tile.
    r = 0.18
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    if math.hypot(x - cx, y - cy) > r:
        return (0, 0, 0, 0)
    # Pencil from lower left to upper right: body, then the tip.
    ax, ay, bx, by = 0.36, 0.64, 0.84, 0.16
    d = dist_to_segment(x, y, ax + 0.07, ay - 0.07, bx, by)
    if d < 0.085:
        return (255, 212, 59, 255)
    if dist_to_segment(x, y, ax, ay, ax + 0.07, ay - 0.07) < 0.085 * (
            math.hypot(x - ax, y - ay) / math.hypot(0.07, 0.07)):
        return (240, 240, 240, 255)
    # Open square: left, bottom and the lower part of the right side, the top left part of the top.
    w = 0.06
    left, top, right, bottom = 0.18, 0.26, 0.74, 0.82
    edges = [(left, top, left, bottom), (left, bottom, right, bottom), (right, bottom, right, 0.58),
             (left, top, 0.44, top)]
    if any(dist_to_segment(x, y, *e) < w / 2 for e in edges):
        return (200, 205, 210, 255)
    return bg


def image(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = shade((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            a = acc[3] / (samples * samples)
            rgb = [int(acc[i] / acc[3]) if acc[3] else 0 for i in range(3)]
            row += bytes(rgb + [int(a)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b''))


def main(out):
    sizes = [16, 32, 48]
    pngs = [image(s) for s in sizes]
    header = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries = b''
    for s, png in zip(sizes, pngs):
        entries += struct.pack('<BBBBHHII', s, s, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    with open(out, 'wb') as f:
        f.write(header + entries + b''.join(pngs))


main(sys.argv[1] if len(sys.argv) > 1 else 'web/favicon.ico')
