#!/usr/bin/env python3
"""Draws the loading animation (GIF) and the application icon (ICO).

Standard library only: both formats are written by hand, so the build needs
no image tools.
"""
import math
import struct
import sys

ACCENT = (80, 165, 245)


def spinner_frame(size, step, steps):
    """Pixel indices for one frame: 0 transparent, 1..8 arc shades."""
    cx = cy = (size - 1) / 2.0
    outer, inner = size * 0.42, size * 0.30
    head = 2 * math.pi * step / steps
    px = bytearray(size * size)
    for y in range(size):
        for x in range(size):
            r = math.hypot(x - cx, y - cy)
            if not inner <= r <= outer:
                continue
            a = math.atan2(y - cy, x - cx) % (2 * math.pi)
            behind = (head - a) % (2 * math.pi)
            # A tail of 270 degrees that fades out behind the head.
            if behind <= 1.5 * math.pi:
                px[y * size + x] = 1 + min(7, int(8 * behind / (1.5 * math.pi)))
    return px


def lzw_uncompressed(pixels, min_code_size=7):
    """GIF LZW stream of literal codes only, with a clear code before the
    table would grow past 8-bit codes, so every code is one byte."""
    clear, eoi = 1 << min_code_size, (1 << min_code_size) + 1
    out = bytearray([clear])
    run = 0
    for p in pixels:
        if run == 120:
            out.append(clear)
            run = 0
        out.append(p)
        run += 1
    out.append(eoi)
    return out


def write_gif(path, size=120, steps=12):
    palette = [(0, 0, 0)]
    for i in range(8):
        k = 1.0 - i / 8.0
        palette.append(tuple(int(c * k + 40 * (1 - k)) for c in ACCENT))
    palette += [(0, 0, 0)] * (128 - len(palette))
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", size, size, 0xF6, 0, 0)  # global table of 128
    for rgb in palette:
        data += bytes(rgb)
    data += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop forever
    for step in range(steps):
        data += b"\x21\xf9\x04" + struct.pack("<BHBB", 0x09, 8, 0, 0)  # 80 ms, transparent 0
        data += b"\x2c" + struct.pack("<HHHHB", 0, 0, size, size, 0)
        data.append(7)
        stream = lzw_uncompressed(spinner_frame(size, step, steps))
        for i in range(0, len(stream), 255):
            chunk = stream[i:i + 255]
            data.append(len(chunk))
            data += chunk
        data.append(0)
    data.append(0x3B)
    with open(path, "wb") as f:
        f.write(data)


def icon_pixels(size):
    """BGRA rows bottom-up: a blue rounded square with a white play triangle."""
    rows = []
    s = float(size)
    for y in range(size - 1, -1, -1):
        row = bytearray()
        for x in range(size):
            u, v = (x + 0.5) / s, (y + 0.5) / s
            rad = 0.2
            dx = max(rad - u, 0, u - (1 - rad))
            dy = max(rad - v, 0, v - (1 - rad))
            inside = dx * dx + dy * dy <= rad * rad
            tri = 0.36 <= u <= 0.74 and abs(v - 0.5) <= (0.74 - u) * 0.62
            if not inside:
                row += b"\0\0\0\0"
            elif tri:
                row += b"\xff\xff\xff\xff"
            else:
                r, g, b = ACCENT
                row += bytes((b, g, r, 255))
        rows.append(row)
    return b"".join(rows)


def write_ico(path, sizes=(16, 32, 48)):
    images = []
    for size in sizes:
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
        mask_row = ((size + 31) // 32) * 4
        images.append(header + icon_pixels(size) + b"\0" * (mask_row * size))
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    for img in images:
        out += img
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    write_gif(sys.argv[1])
    write_ico(sys.argv[2])
