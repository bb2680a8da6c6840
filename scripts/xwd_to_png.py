#!/usr/bin/env python3
"""Converts an XWD image (as Xvfb's -fbdir writes it) to PNG, standard library only."""
import struct
import sys
import zlib


def read_xwd(data):
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = fields[:6]
    byte_order = fields[7]
    bits_per_pixel, bytes_per_line = fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32):
        raise SystemExit(f"unsupported XWD: {bits_per_pixel} bits per pixel, depth {depth}")
    offset = header_size + ncolors * 12
    step = bits_per_pixel // 8
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        s = 0
        while mask and not mask & 1:
            mask >>= 1
            s += 1
        return s

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        out = bytearray()
        for x in range(width):
            chunk = line[x * step: x * step + step]
            value = int.from_bytes(chunk, "little" if order == "<" else "big")
            out += bytes(((value & red_mask) >> rs, (value & green_mask) >> gs, (value & blue_mask) >> bs))
        rows.append(bytes(out))
    return width, height, rows


def crop_to_content(width, height, rows):
    """The smallest rectangle holding every pixel that is not black."""
    top, bottom, left, right = None, None, width, -1
    for y, row in enumerate(rows):
        lit = [x for x in range(width) if row[3 * x: 3 * x + 3] != b"\0\0\0"]
        if lit:
            top = y if top is None else top
            bottom = y
            left, right = min(left, lit[0]), max(right, lit[-1])
    if top is None:
        return width, height, rows
    rows = [row[3 * left: 3 * (right + 1)] for row in rows[top: bottom + 1]]
    return right - left + 1, bottom - top + 1, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: xwd_to_png.py SCREEN.xwd OUT.png")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    width, height, rows = crop_to_content(*read_xwd(data))
    write_png(sys.argv[2], width, height, rows)
    print(f"{sys.argv[2]}: {width}x{height}")


if __name__ == "__main__":
    main()
