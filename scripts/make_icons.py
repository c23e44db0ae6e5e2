#!/usr/bin/env python3
"""Draws the application icon (a rounded tile with a waveform) and writes the PNG sizes the
Linux desktop entry and the window use. Standard library only; run it again after changing
the drawing and commit the files it writes."""
import math
import pathlib
import struct
import sys
import zlib

TILE = (0x1F, 0x6F, 0x78)      # teal tile
TILE_EDGE = (0x16, 0x52, 0x59)  # darker rim
WAVE = (0xF7, 0xF8, 0xF9)      # the background colour of the window
BARS = [0.18, 0.34, 0.62, 0.88, 0.54, 0.72, 0.40, 0.80, 0.46, 0.26, 0.14]


def coverage(size, x, y):
    """(alpha, colour) of the point (x, y) in a unit square scaled to `size`."""
    u, v = x / size, y / size
    # Rounded square with a corner radius of 22% and a 6% margin.
    m, r = 0.06, 0.22
    cx = min(max(u, m + r), 1 - m - r)
    cy = min(max(v, m + r), 1 - m - r)
    d = math.hypot(u - cx, v - cy)
    if d > r:
        return 0.0, TILE
    colour = TILE_EDGE if d > r - 0.035 else TILE
    # Waveform bars, centred vertically.
    n = len(BARS)
    left, right = 0.2, 0.8
    pitch = (right - left) / n
    if left <= u < right:
        i = int((u - left) / pitch)
        within = (u - left) - i * pitch
        if pitch * 0.2 <= within <= pitch * 0.8:
            half = BARS[i] * 0.3
            if abs(v - 0.5) <= half:
                colour = WAVE
    return 1.0, colour


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            a_sum, rgb = 0.0, [0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    a, c = coverage(size, px + (sx + 0.5) / samples, py + (sy + 0.5) / samples)
                    a_sum += a
                    for k in range(3):
                        rgb[k] += c[k] * a
            n = samples * samples
            alpha = a_sum / n
            if a_sum > 0:
                row += bytes(int(round(rgb[k] / a_sum)) for k in range(3))
            else:
                row += b"\0\0\0"
            row.append(int(round(alpha * 255)))
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "apps/desktop/icons")
    out.mkdir(parents=True, exist_ok=True)
    for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)]:
        (out / name).write_bytes(png(size, render(size)))
        print(out / name)


if __name__ == "__main__":
    main()
