#!/usr/bin/env python3
"""Draws the launcher's pictures into src/launcher/assets/ (plain Python, no libraries):

  zmicon-256.png   the 256 x 256 application icon: a turtle shell of hexagons on a rounded tile
  zmicon.ico       the same icon at 16, 32, 48 and 256 pixels (PNG-compressed entries)
  background.png   the window's backdrop: a dusk gradient with a faint hexagon pattern

The output is deterministic, so running the script again changes nothing unless the drawing
does. Run it from anywhere: python3 tools/make-assets.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "launcher", "assets")


def png(width, height, rows, alpha):
    """PNG bytes of rows (lists of (r, g, b[, a]) tuples), colour type 6 or 2, 8 bits."""
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for px in row:
            raw.extend(px[:4] if alpha else px[:3])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def hex_distance(x, y, size):
    """Distance-like value to the nearest hexagon centre of a pointy hex grid, and that centre."""
    q = (math.sqrt(3) / 3 * x - y / 3) / size
    r = (2 / 3 * y) / size
    # cube rounding
    cx, cz = q, r
    cy = -cx - cz
    rx, ry, rz = round(cx), round(cy), round(cz)
    dx, dy, dz = abs(rx - cx), abs(ry - cy), abs(rz - cz)
    if dx > dy and dx > dz:
        rx = -ry - rz
    elif dy > dz:
        ry = -rx - rz
    else:
        rz = -rx - ry
    centre_x = size * math.sqrt(3) * (rx + rz / 2)
    centre_y = size * 1.5 * rz
    px, py = abs(x - centre_x), abs(y - centre_y)
    # hexagon "radius" in the pointy orientation, 1 at the edge
    edge = max(px * 2 / math.sqrt(3), px / math.sqrt(3) + py) / size
    return edge, (rx, rz)


def icon(size):
    """The icon at size x size, drawn with 4 x 4 supersampling."""
    tile = (18, 52, 58)
    tile_edge = (9, 30, 34)
    shell_dark = (33, 120, 92)
    shell_light = (121, 201, 120)
    seam = (14, 58, 46)
    head = (196, 160, 92)
    rows = []
    s = 4
    for j in range(size):
        row = []
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(s):
                for si in range(s):
                    x = (i + (si + 0.5) / s) / size * 2 - 1  # -1 .. 1
                    y = (j + (sj + 0.5) / s) / size * 2 - 1
                    colour, a = None, 0.0
                    # rounded tile
                    rr = 0.28
                    qx, qy = max(abs(x) - (0.94 - rr), 0), max(abs(y) - (0.94 - rr), 0)
                    if qx * qx + qy * qy <= rr * rr:
                        d = math.hypot(qx, qy)
                        colour = tile_edge if d > rr - 0.05 and (qx > 0 or qy > 0) else mix(tile, tile_edge, (y + 1) / 3)
                        a = 1.0
                        # head peeking out at the top
                        if math.hypot(x, (y + 0.55) * 1.25) < 0.2:
                            colour = head
                        # the shell: an ellipse of hexagons
                        ex, ey = x / 0.68, (y - 0.08) / 0.58
                        e = ex * ex + ey * ey
                        if e <= 1.0:
                            edge, (hq, hr) = hex_distance(x, y - 0.08, 0.2)
                            shade = 0.5 + 0.5 * math.cos((hq * 1.7 + hr * 2.3))
                            base = mix(shell_dark, shell_light, 0.35 + 0.45 * (1 - e) + 0.2 * shade)
                            colour = seam if edge > 0.86 or e > 0.9 else base
                    if colour is not None:
                        acc[0] += colour[0] * a
                        acc[1] += colour[1] * a
                        acc[2] += colour[2] * a
                        acc[3] += a
            n = s * s
            alpha = acc[3] / n
            if alpha > 0:
                px = (int(acc[0] / acc[3]), int(acc[1] / acc[3]), int(acc[2] / acc[3]), int(round(alpha * 255)))
            else:
                px = (0, 0, 0, 0)
            row.append(px)
        rows.append(row)
    return png(size, size, rows, True)


def ico(images):
    """An .ico whose entries are PNG images, as (size, bytes) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return out + data


def background(width, height):
    top = (14, 22, 38)
    bottom = (36, 64, 60)
    glow = (92, 120, 86)
    rows = []
    for j in range(height):
        row = []
        for i in range(width):
            t = j / (height - 1)
            c = mix(top, bottom, t)
            g = max(0.0, 1 - math.hypot((i - width * 0.72) / (width * 0.5), (j - height * 0.95) / (height * 0.6)))
            c = mix(c, glow, 0.45 * g * g)
            edge, _ = hex_distance(i, j, 26.0)
            if edge > 0.9:
                c = mix(c, (150, 190, 160), 0.06 + 0.06 * t)
            row.append(c)
        rows.append(row)
    return png(width, height, rows, False)


def write(name, data):
    path = os.path.join(OUT, name)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: {len(data)} bytes")


def main():
    os.makedirs(OUT, exist_ok=True)
    big = icon(256)
    write("zmicon-256.png", big)
    write("zmicon.ico", ico([(16, icon(16)), (32, icon(32)), (48, icon(48)), (256, big)]))
    write("background.png", background(640, 400))


if __name__ == "__main__":
    main()
