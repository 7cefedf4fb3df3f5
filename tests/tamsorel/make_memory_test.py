#!/usr/bin/env python3
"""Memory of `tamsorel convert` and `tamsorel create` on large frames, and PNG
headers that are refused before anything is decoded.

Usage: make_memory_test.py PROGRAM

Each run's peak resident memory is the child's own (ru_maxrss from wait4),
reported on stdout.  Converting and creating go frame by frame and row by
row, so a run may hold at most its input file, its output file and one
frame's RGBA, plus 64 MiB; a PNG whose header already claims more than a
frame may hold is refused with far less than the image would take.
"""
import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "thumbnailer"))
from thumbnailer_support import Checks, Scratch  # noqa: E402

MIB = 1 << 20
SIDE = 8192


def run(*args):
    """(exit status, stdout, stderr, peak resident bytes) of one run."""
    child = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.stdout.read(), child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), usage.ru_maxrss * 1024


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png(width, height, idat):
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def big_png():
    """SIDE x SIDE RGBA: colours and alpha vary along the first row; every
    later row repeats the one above (filter Up, all zeros)."""
    first = bytearray()
    for x in range(SIDE):
        first += bytes(((x * 5) & 255, (x >> 4) & 255, (x * 3 + 40) & 255, 0 if (x // 700) % 3 == 0 else 255))
    packer = zlib.compressobj(1)
    idat = packer.compress(b"\0" + bytes(first))
    up = b"\2" + bytes(SIDE * 4)
    for _ in range(SIDE - 1):
        idat += packer.compress(up)
    return png(SIDE, SIDE, idat + packer.flush())


def big_spr():
    """One SIDE x SIDE frame of palette indices, each row shifted."""
    row = bytes((x // 32) % 255 + 1 if (x // 1024) % 4 else 0 for x in range(SIDE))
    return struct.pack("<HIHH", 1, 10, SIDE, SIDE) + b"".join(row[y % 61:] + row[:y % 61] for y in range(SIDE))


def big_c16():
    """One SIDE x SIDE 5-6-5 frame, mostly transparent: each line one run of
    64 colour pixels: a small file of a large frame."""
    lines = []
    for y in range(SIDE):
        x0 = (y * 7) % (SIDE - 64)
        line = struct.pack("<H", x0 << 1) if x0 else b""
        line += struct.pack("<H", 64 << 1 | 1) + struct.pack("<H", 0xF800 | (y & 0x7FF)) * 64
        line += struct.pack("<H", (SIDE - x0 - 64) << 1) + b"\0\0"
        lines.append(line)
    at = 6 + 8 + 4 * (SIDE - 1)
    offsets = []
    for line in lines:
        offsets.append(at)
        at += len(line)
    return (struct.pack("<IHIHH", 3, 1, offsets[0], SIDE, SIDE) + struct.pack("<%dI" % (SIDE - 1), *offsets[1:]) +
            b"".join(lines))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


if sys.argv[1] == "--fixtures":
    # Made in a process of their own: a child's peak counts the memory of
    # the process it was forked from, which must stay small.
    write(os.path.join(sys.argv[2], "big.spr"), big_spr())
    write(os.path.join(sys.argv[2], "big.c16"), big_c16())
    write(os.path.join(sys.argv[2], "big.png"), big_png())
    raise SystemExit(0)

PROGRAM = os.path.abspath(sys.argv[1])
checks = Checks()
check = checks.check

with Scratch() as work:
    def path(name):
        return os.path.join(work, name)

    subprocess.run([sys.executable, os.path.abspath(__file__), "--fixtures", work], check=True)
    sources = {kind: path("big." + kind) for kind in ("spr", "c16", "png")}
    frame_rgba = SIDE * SIDE * 4

    # --- convert and create stay within input + output + one frame's RGBA + 64 MiB ----
    runs = [(["convert", sources["spr"], path("spr.spr")], sources["spr"], path("spr.spr")),
            (["convert", sources["spr"], path("spr.c16")], sources["spr"], path("spr.c16")),
            (["convert", sources["c16"], path("c16.c16")], sources["c16"], path("c16.c16")),
            (["convert", sources["c16"], path("c16.s16")], sources["c16"], path("c16.s16")),
            (["create", "-o", path("png.spr"), sources["png"]], sources["png"], path("png.spr")),
            (["create", "-o", path("png.c16"), sources["png"]], sources["png"], path("png.c16"))]
    for args, source, out in runs:
        status, stdout, err, peak = run(*args)
        written = os.path.getsize(out) if status == 0 else 0
        bound = os.path.getsize(source) + written + frame_rgba + 64 * MIB
        name = "%s %s -> %s" % (args[0], os.path.basename(source), os.path.basename(out))
        print("%-32s peak %6.1f MiB (input %.1f MiB, output %.1f MiB, bound %.1f MiB)" %
              (name, peak / MIB, os.path.getsize(source) / MIB, written / MIB, bound / MIB))
        check(status == 0 and err == "" and "1 frame" in stdout, "%s: written (%d, %r)" % (name, status, err))
        check(peak <= bound, "%s: peak %d bytes within %d" % (name, peak, bound))

    # --- headers that claim too much are refused before any row is decoded ----------
    tiny_idat = zlib.compress(bytes(64))
    bombs = [(write(path("claims-16384.png"), png(16384, 16384, tiny_idat)), "a frame of 16384 x 16384 pixels cannot be stored"),
             (write(path("claims-70000.png"), png(70000, 1, tiny_idat)), "the image is 70000 × 1 pixels, larger than 65535 a side")]
    for bomb, words in bombs:
        for extra in ([], [sources["png"]]):
            # After a good frame, too: every header is read before the first
            # frame is decoded.
            out = path("bomb.s16")
            status, _, err, peak = run("create", "-o", out, *extra, bomb)
            name = "create from %s%s" % (os.path.basename(bomb), " after an 8192 x 8192 frame" if extra else "")
            print("%-32s peak %6.1f MiB, refused: %s" % (name, peak / MIB, err.strip()))
            check(status == 1 and words in err and err.startswith(bomb + ": ") and err.count("\n") == 1,
                  "%s: refused in one line naming the file (%d, %r)" % (name, status, err))
            check(peak < 32 * MIB, "%s: refused with %d bytes, far below the %d bytes of the frame's RGBA" %
                  (name, peak, frame_rgba))
            check(not os.path.exists(out), "%s: nothing written" % name)

checks.exit()
