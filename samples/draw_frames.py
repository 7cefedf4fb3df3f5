#!/usr/bin/env python3
"""Draws the frames of a small animation as PNG files, the way an artist's
editor would save them: 8-bit RGBA with soft (partly transparent) edges.
`./run demo` makes a sprite of them with `tamsorel create`.

Usage: draw_frames.py OUTDIR   (writes OUTDIR/wheel-0001.png ... -0008.png)
The output is deterministic.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 48
FRAMES = 8


def png(width, height, pixels):
    """An 8-bit RGBA PNG of (r, g, b, a) pixels, row by row."""
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in pixels[y * width:(y + 1) * width]) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def wheel(frame):
    """A wheel with a red spoke turned by frame/FRAMES of a turn; its rim
    fades out over one pixel."""
    angle = 2 * math.pi * frame / FRAMES
    centre = (SIZE - 1) / 2
    pixels = []
    for y in range(SIZE):
        for x in range(SIZE):
            dx, dy = x - centre, y - centre
            r = math.hypot(dx, dy)
            alpha = max(0.0, min(1.0, 21.5 - r))
            if alpha == 0:
                pixels.append((0, 0, 0, 0))
                continue
            along = dx * math.cos(angle) + dy * math.sin(angle)
            across = -dx * math.sin(angle) + dy * math.cos(angle)
            if abs(across) < 2.5 and along > 0:
                colour = (220, 40, 30)
            elif r > 17:
                colour = (40, 40, 48)
            else:
                shade = int(150 + 80 * (1 - r / 17))
                colour = (shade, shade, int(shade * 0.8))
            pixels.append(colour + (int(round(255 * alpha)),))
    return png(SIZE, SIZE, pixels)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    os.makedirs(sys.argv[1], exist_ok=True)
    for frame in range(FRAMES):
        with open(os.path.join(sys.argv[1], "wheel-%04d.png" % (frame + 1)), "wb") as f:
            f.write(wheel(frame))
    return 0


if __name__ == "__main__":
    sys.exit(main())
