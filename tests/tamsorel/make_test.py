#!/usr/bin/env python3
"""Contract of `tamsorel create` and `tamsorel convert`, checked from outside.

Usage: make_test.py PROGRAM

Sprites written here (sprites.py) and PNGs written here go through the tool;
the stored values it writes are read back here and compared with the pixel
rules worked out independently: alpha below 128 transparent, the nearest
palette entry (lowest index on a tie) for SPR, each channel to the nearest
5- or 6-bit value (lower on a tie) for 16-bit, opaque pixels that would be
0 nudged to the nearest value that is not.  Round trips through export must
give back the same bytes.
"""
import os
import pty
import resource
import signal
import stat
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "thumbnailer"))
from sprites import encode, palette, rgba  # noqa: E402
from thumbnailer_support import Checks, Scratch  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
checks = Checks()
check = checks.check
PALETTE = palette()
FORMATS = [("spr", None), ("s16", "rgb565"), ("s16", "rgb555"), ("c16", "rgb565"), ("c16", "rgb555")]


def run(*args):
    p = subprocess.run([PROGRAM, *args], capture_output=True)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png(width, height, pixels):
    """An 8-bit RGBA PNG of (r, g, b, a) pixels, row by row."""
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in pixels[y * width:(y + 1) * width]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def frames_in(data, kind):
    """[(width, height, values)] of a sprite written by the tool, parsed here."""
    if kind == "spr":
        count, at = struct.unpack_from("<H", data)[0], 2
    else:
        count, at = struct.unpack_from("<H", data, 4)[0], 6
    entries = []
    for _ in range(count):
        offset, width, height = struct.unpack_from("<IHH", data, at)
        entries.append((offset, width, height))
        at += 8 + (4 * (height - 1) if kind == "c16" else 0)
    frames = []
    for offset, width, height in entries:
        if kind == "spr":
            values = list(data[offset:offset + width * height])
        elif kind == "s16":
            values = list(struct.unpack_from("<%dH" % (width * height), data, offset))
        else:
            values, at = [], offset
            for _ in range(height):
                while True:
                    tag, = struct.unpack_from("<H", data, at)
                    at += 2
                    if tag == 0:
                        break
                    n = tag >> 1
                    if tag & 1:
                        values += struct.unpack_from("<%dH" % n, data, at)
                        at += 2 * n
                    else:
                        values += [0] * n
        frames.append((width, height, values))
    return frames


def widen(value, bits):
    return value << 3 | value >> 2 if bits == 5 else value << 2 | value >> 4


def nearest(channel, bits):
    return min(range(1 << bits), key=lambda v: (abs(widen(v, bits) - channel), v))


def expected(kind, fmt, pixel):
    """The stored value of one RGBA pixel; (value, nudged)."""
    r, g, b, a = pixel
    if a < 128:
        return 0, False
    if kind == "spr":
        return min(range(1, 256), key=lambda i: (sum((c - p) ** 2 for c, p in zip(PALETTE[i], (r, g, b))), i)), False
    gbits = 6 if fmt == "rgb565" else 5
    shift = 11 if fmt == "rgb565" else 10

    def pack(pr, pg, pb):
        return pr << shift | pg << 5 | pb
    value = pack(nearest(r, 5), nearest(g, gbits), nearest(b, 5))
    if value:
        return value, False
    options = [(pr, pg, pb) for pr in (0, 1) for pg in (0, 1) for pb in (0, 1) if pr or pg or pb]
    best = min(options, key=lambda o: ((widen(o[0], 5) - r) ** 2 + (widen(o[1], gbits) - g) ** 2
                                       + (widen(o[2], 5) - b) ** 2, pack(*o)))
    return pack(*best), True


def create(out, *args):
    return run("create", "-o", out, *args)


with Scratch() as work:
    def path(name):
        return os.path.join(work, name)

    # --- pixel rules: every channel value, the alpha threshold, black ----------
    # 256 greys and colours walking each channel, alpha on both sides of half,
    # opaque black and near-black, and every palette colour (equal colours
    # take their lowest index).
    pixels = [(v, v, v, 255) for v in range(256)]
    pixels += [(v, 255 - v, (v * 7) % 256, 255) for v in range(256)]
    pixels += [(200, 10, 90, a) for a in (0, 1, 126, 127, 128, 129, 255)]
    pixels += [(0, 0, 0, 255), (3, 1, 2, 200), (0, 2, 0, 255), (1, 0, 0, 128)]
    pixels += [(r, g, b, 255) for r, g, b in PALETTE]
    pixels += [(0, 0, 0, 0)] * ((-len(pixels)) % 32)
    width, height = 32, len(pixels) // 32
    source = write(path("rules.png"), png(width, height, pixels))
    for kind, fmt in FORMATS:
        name = "%s %s" % (kind, fmt or "")
        out = path("rules." + kind)
        status, stdout, err = create(out, *(["--format", fmt] if fmt else []), source)
        want = [expected(kind, fmt, p) for p in pixels]
        got = frames_in(read(out), kind) if status == 0 else []
        check(status == 0 and err == "" and got == [(width, height, [v for v, _ in want])],
              "%s: stored values follow the pixel rules (%d, %r)" % (name, status, err))
        nudged = sum(1 for _, n in want if n)
        check(kind == "spr" or (nudged > 0 and ("%d opaque pixels" % nudged) in stdout),
              "%s: says how many pixels were nudged off 0 (%d): %r" % (name, nudged, stdout))
    # Opaque black in each 16-bit format, by hand: green's lowest step is the
    # nearest in 5-6-5; in 5-5-5 every channel's is as near, the lowest value wins.
    check(expected("s16", "rgb565", (0, 0, 0, 255)) == (0x20, True) and
          expected("s16", "rgb555", (0, 0, 0, 255)) == (0x01, True), "black's nudged values")

    # --- round trips: sprite -> export -> create gives the same bytes ------------
    first_of_colour = {}
    for i in range(1, 256):
        first_of_colour.setdefault(PALETTE[i], i)
    usable = sorted(first_of_colour.values())
    sizes = [(5, 3), (7, 9), (1, 1), (64, 2)]
    for kind, fmt in FORMATS:
        name = "%s %s" % (kind, fmt or "")
        frames = []
        for n, (w, h) in enumerate(sizes):
            values = []
            for i in range(w * h):
                v = (i * 2654435761 + n * 40503) >> 7
                if v % 5 == 0:
                    values.append(0)
                elif kind == "spr":
                    values.append(usable[v % len(usable)])
                else:
                    values.append(1 + v % (65535 if fmt == "rgb565" else 32767))
            frames.append((w, h, values))
        original, _ = encode(kind, frames, fmt == "rgb565")
        sprite = write(path("trip." + kind), original)
        folder = path("trip-%s-%s" % (kind, fmt))
        os.mkdir(folder)
        status, _, err = run("export", "-o", folder, sprite)
        pngs = [os.path.join(folder, "trip-%04d.png" % (i + 1)) for i in range(len(frames))]
        again = path("again." + kind)
        status2, _, err2 = create(again, *(["--format", fmt] if fmt else []), *pngs)
        check(status == 0 and status2 == 0 and read(again) == original,
              "%s: export then create gives the file's bytes back (%d %r, %d %r)" % (name, status, err, status2, err2))
        # ... and what create wrote from arbitrary RGBA comes back the same too.
        status, _, _ = create(path("made." + kind), *(["--format", fmt] if fmt else []), source)
        made = read(path("made." + kind))
        folder2 = folder + "-made"
        os.mkdir(folder2)
        run("export", "-o", folder2, path("made." + kind))
        create(again, *(["--format", fmt] if fmt else []), os.path.join(folder2, "made-0001.png"))
        check(status == 0 and read(again) == made, "%s: create -> export -> create is byte-identical" % name)

    # --- convert ---------------------------------------------------------------------
    frames = [(6, 4, [0, 0, 0x1234, 0xFFFF, 0x0020, 0] * 4), (3, 1, [0x8421, 0, 0x0001])]
    s16, _ = encode("s16", frames, True)
    start = write(path("start.s16"), s16)
    status, _, err = run("convert", start, path("chain.c16"))
    status2, _, err2 = run("convert", path("chain.c16"), path("chain.s16"))
    check(status == 0 and status2 == 0 and read(path("chain.s16")) == s16
          and read(path("chain.c16")) == encode("c16", frames, True)[0],
          "S16 -> C16 -> S16 gives the same bytes (%r %r)" % (err, err2))
    # Values a writer would not choose come out as create writes their
    # colour, so that what convert wrote comes back through export too: a
    # 5-5-5 value with its top bit set shows its lower bits' colour, and
    # 0x8000 is opaque black, which must leave 0.
    write(path("odd.s16"), encode("s16", [(3, 1, [0x8421, 0x8000, 0x0421])], False)[0])
    status, stdout, err = run("convert", path("odd.s16"), path("odd.c16"))
    got = frames_in(read(path("odd.c16")), "c16") if status == 0 else []
    os.mkdir(path("odd"))
    run("export", "-o", path("odd"), path("odd.c16"))
    create(path("odd-again.c16"), "--format", "rgb555", os.path.join(path("odd"), "odd-0001.png"))
    check(got == [(3, 1, [0x0421, 0x0001, 0x0421])] and "1 pixel changed colour" in stdout
          and read(path("odd-again.c16")) == read(path("odd.c16")),
          "convert writes the values create writes for the colours shown: %r %r %r" % (got, stdout, err))
    status, stdout, err = run("convert", "--format", "rgb555", start, path("narrow.s16"))
    before = rgba("s16", frames[0][2] + frames[1][2], True)
    after_frames = frames_in(read(path("narrow.s16")), "s16") if status == 0 else []
    after = rgba("s16", [v for f in after_frames for v in f[2]], False)
    changed = sum(1 for i in range(0, len(before), 4) if before[i:i + 4] != after[i:i + 4])
    check(status == 0 and changed > 0 and ("%d pixels changed colour" % changed) in stdout
          and [f[2][3] for f in after_frames[:1]] == [0x7FFF],
          "5-6-5 -> 5-5-5 says how many pixels changed (%d): %r %r" % (changed, stdout, err))
    status, stdout, err = run("convert", start, path("indexed.spr"))
    check(status == 0 and "pixels changed colour" in stdout and [len(f[2]) for f in frames_in(read(path("indexed.spr")), "spr")] == [24, 3],
          "S16 -> SPR through the palette: %r %r" % (stdout, err))
    spr, _ = encode("spr", [(4, 2, [0, 1, 2, 255, 0, 9, 10, 0])])
    write(path("pal.spr"), spr)
    status, stdout, _ = run("convert", path("pal.spr"), path("pal.c16"))
    got = frames_in(read(path("pal.c16")), "c16") if status == 0 else []
    want = [(4, 2, [expected("c16", "rgb565", tuple(PALETTE[v]) + (255,))[0] if v else 0 for v in spr[10:]])]
    check(got == want and "5-6-5" in stdout, "SPR -> C16 takes each palette colour's nearest value: %r" % stdout)

    # --- C16 runs end at 32767 pixels; odd widths, one pixel -----------------------
    long_row = [(9, 9, 9, 255)] * 40000 + [(0, 0, 0, 0)] * 40000
    status, _, err = create(path("long.c16"), write(path("long.png"), png(80000 // 2, 2, long_row)))
    data = read(path("long.c16")) if status == 0 else b""
    first_line = struct.unpack_from("<I", data, 6)[0] if data else 0
    tags = []
    at = first_line
    while data and len(tags) < 8:
        tag, = struct.unpack_from("<H", data, at)
        tags.append(tag)
        at += 2 + (2 * (tag >> 1) if tag & 1 else 0)
        if tag == 0:
            break
    check(tags == [32767 << 1 | 1, 7233 << 1 | 1, 0], "a 40000-pixel colour run is split at 32767: %r %r" % (tags, err))

    # --- sheets ----------------------------------------------------------------------
    def sheet_png(columns, rows, filled, cw=4, ch=3):
        sw = columns * cw
        px = [(0, 0, 0, 0)] * (sw * rows * ch)
        for c in range(filled):
            x0, y0 = (c % columns) * cw, (c // columns) * ch
            for y in range(ch):
                for x in range(cw):
                    px[(y0 + y) * sw + x0 + x] = (40 * c, 255 - 30 * c, 7 * x, 255)
        return write(path("sheet-%d-%d-%d.png" % (columns, rows, filled)), png(sw, rows * ch, px))

    sheet = sheet_png(3, 2, 4)
    for extra, frames_expected in (([], 4), (["--count", "6"], 6), (["--count", "2"], 2)):
        status, _, err = create(path("cut.s16"), "--sheet", sheet, "--cell", "4x3", *extra)
        got = frames_in(read(path("cut.s16")), "s16") if status == 0 else []
        check(status == 0 and len(got) == frames_expected and all(f[:2] == (4, 3) for f in got),
              "sheet of 4 filled cells of 6 %r: %d frames (%d, %r)" % (extra, frames_expected, status, err))
    status, _, err = create(path("cut.s16"), "--sheet", sheet, "--cell", "4x3")
    got = frames_in(read(path("cut.s16")), "s16")
    check(got[3][2][0] == expected("s16", "rgb565", (120, 165, 0, 255))[0], "cell 4 is the second row's first")
    # Two PNGs of different sizes make frames of different sizes.
    status, _, _ = create(path("two.spr"), write(path("a.png"), png(1, 1, [(255, 0, 0, 255)])),
                          write(path("b.png"), png(3, 2, [(0, 0, 255, 255)] * 6)))
    check(status == 0 and [f[:2] for f in frames_in(read(path("two.spr")), "spr")] == [(1, 1), (3, 2)],
          "frames keep their own sizes")

    # --- refusals: nothing is written, exit 1 ---------------------------------------
    text = write(path("text.png"), b"this is no image\n")
    write(path("kept.s16"), b"old")
    link = path("link.s16")
    os.symlink(path("a.png"), link)
    readonly = write(path("locked.s16"), b"locked")
    os.chmod(readonly, stat.S_IRUSR)
    os.symlink("/dev/null", path("device.s16"))
    damaged = bytearray(encode("s16", frames, True)[0])
    struct.pack_into("<I", damaged, 6 + 8, 2)  # frame 2's pixels inside the header
    write(path("damaged.s16"), bytes(damaged))
    same = path("same.c16")
    os.symlink(start, same)
    wide = write(path("wide.png"), png(65536, 1, [(1, 2, 3, 255)] * 65536))
    many = write(path("many.png"), png(256, 257, [(9, 9, 9, 255)] * (256 * 257)))
    # A header that only the whole file judges: the first chunk reaches past
    # the bytes a header takes.
    good = png(2, 2, [(1, 2, 3, 255)] * 4)
    text_first = write(path("text-first.png"), good[:8] + chunk(b"tEXt", b"Comment\0" + b"x" * 40) + good[8:])
    long_header = write(path("long-header.png"), good[:8] + chunk(b"IHDR", good[16:29] + bytes(7)) + good[33:])
    # Image data that breaks once decoding has begun, in the second frame:
    # the output is already being written.
    broken = bytearray(png(300, 300, [(5, 6, 7, 255)] * 90000))
    idat = broken.index(b"IDAT")
    body_length = struct.unpack_from(">I", broken, idat - 4)[0]
    body = bytearray(broken[idat + 4:idat + 4 + body_length])
    body[len(body) // 2:] = bytes(len(body) - len(body) // 2)
    broken[idat + 4:idat + 4 + body_length] = body
    struct.pack_into(">I", broken, idat + 4 + body_length, zlib.crc32(b"IDAT" + bytes(body)))
    broken_png = write(path("broken.png"), bytes(broken))
    for args, words, out in (
            (["create", "-o", path("kept.s16"), text], "not a PNG", path("kept.s16")),
            (["create", "-o", link, path("a.png")], "input", path("a.png")),
            (["create", "-o", readonly, path("a.png")], "read-only", readonly),
            (["create", "-o", path("device.s16"), path("a.png")], "not a regular file", None),
            (["create", "-o", path("kept.s16"), wide], "65535", path("kept.s16")),
            (["create", "-o", path("kept.s16"), "--sheet", many, "--cell", "1x1"], "65535 frames", path("kept.s16")),
            (["create", "-o", path("kept.s16"), "--sheet", sheet, "--cell", "5x3"], "not whole cells", path("kept.s16")),
            (["create", "-o", path("kept.s16"), "--sheet", sheet, "--cell", "4x3", "--count", "7"], "6 cells", path("kept.s16")),
            (["create", "-o", path("kept.s16"), "--sheet", sheet_png(2, 1, 0), "--cell", "4x3"], "transparent", path("kept.s16")),
            (["create", "-o", path("kept.s16"), path("none.png")], "no such file", path("kept.s16")),
            (["convert", path("damaged.s16"), path("kept.s16")], "frame 2 is damaged", path("kept.s16")),
            (["convert", start, same], "input", start),
            (["create", "-o", path("kept.s16"), text_first], "does not begin with its header", path("kept.s16")),
            (["create", "-o", path("kept.s16"), long_header], "header (IHDR) has the wrong length", path("kept.s16")),
            (["create", "-o", path("kept.s16"), path("a.png"), broken_png], "the PNG is damaged", path("kept.s16"))):
        before = read(out) if out else None
        status, _, err = run(*args)
        check(status == 1 and words in err and err.count("\n") == 1 and (out is None or read(out) == before),
              "%r: exit 1, one line with %r, nothing written (%d, %r)" % (args[:4], words, status, err))
    # The file system refuses the bytes once the output passes 1000 bytes:
    # the output is written as it is made, and nothing of it stays.
    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    for args in (["create", "-o", path("kept.s16"), source], ["convert", path("long.c16"), path("kept.s16")]):
        p = subprocess.run([PROGRAM, *args], capture_output=True, preexec_fn=small_files)
        err = p.stderr.decode("utf-8", "replace")
        check(p.returncode == 1 and err == "cannot write %s: file too large\n" % path("kept.s16")
              and read(path("kept.s16")) == b"old",
              "%s: a write the file system refuses leaves OUT as it was (%d, %r)" % (args[0], p.returncode, err))
    check(not [n for n in os.listdir(work) if ".tmp" in n or n.startswith(".")], "no temporary file is left behind")
    for args in (["create"], ["create", "-o", path("x.png"), path("a.png")], ["create", "-o", path("x.spr"), "--format", "rgb565", path("a.png")],
                 ["create", "-o", path("x.s16"), "--format", "rgb444", path("a.png")], ["create", "-o", path("x.s16")],
                 ["create", "-o", path("x.s16"), "--sheet", sheet], ["create", "-o", path("x.s16"), "--sheet", sheet, "--cell", "0x3"],
                 ["create", "-o", path("x.s16"), "--cell", "4x3", path("a.png")], ["convert", start],
                 ["convert", start, path("x.bmp")], ["convert", "--format", "rgb555", start, path("x.spr")]):
        status, _, err = run(*args)
        check(status == 2 and "usage:" in err, "%r is a usage error (%d, %r)" % (args, status, err))

    # --- names in messages stay on one line --------------------------------------------
    odd = path("red\x1b[31m\nline.png")
    status, _, err = create(path("x.s16"), odd)
    check(status == 1 and err.count("\n") == 1 and "\x1b" not in err and "\\x1B[31m\\x0Aline.png" in err,
          "control characters in a name are escaped: %r" % err)
    status, _, err = run("info", odd)
    check(status == 1 and err.count("\n") == 1 and "\x1b" not in err, "info escapes names too: %r" % err)
    status, _, err = run("export", odd)
    check(status == 1 and err.count("\n") == 1 and "\x1b" not in err, "export escapes names too: %r" % err)

    # --- progress on a terminal ---------------------------------------------------------
    leader, follower = pty.openpty()
    subprocess.run([PROGRAM, "create", "-o", path("tty.c16"), path("a.png"), path("b.png")], stderr=follower,
                   stdout=subprocess.DEVNULL)
    os.close(follower)
    shown = os.read(leader, 4096).decode("utf-8", "replace")
    os.close(leader)
    check("reading 2/2: " + path("b.png") in shown and shown.endswith("\r\x1b[K"), "a progress line on a terminal: %r" % shown)

checks.exit()
