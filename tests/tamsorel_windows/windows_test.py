#!/usr/bin/env python3
"""tamsorel.exe against the native tamsorel, under Wine.

Usage: windows_test.py --native PROGRAM --work DIR -- RUNNER... TAMSOREL_EXE

RUNNER is the lane's Wine command (cmake/wine-run LANE).  The inputs are
every sample in samples/ and multi-frame files written here: every kind, a
frame wide and tall enough to reach the PNG encoder in several bands, a
damaged frame, and a name outside ASCII.  For each, `info`, `info --json`,
`export` (beside the input) and `export --sheet -o DIR` must do what the
native tool does with the same file: the same exit status, the same lines
on stdout and stderr apart from the file names, the same PNG files, each of
the same size and the same RGBA pixels.  PNGs are compared decoded: the
system's encoder need not choose the bytes libpng chooses.  `create` and
`convert` must write the native tool's bytes, and where they fail (a
refused OUT, a damaged input found while OUT is being written) say what it
says and leave OUT as it was with no temporary file beside it.  OUT is
streamed into its file: converting an 8192 x 8192 SPR to S16 stays below
what Wine itself takes plus the input and 64 MiB (the 128 MiB output
gathered in memory would pass that); the peaks are printed.

Fails, saying so, when the native tool has not been built.
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "tamsorel"))
sys.path.insert(0, os.path.join(ROOT, "tests", "thumbnailer"))
from sprites import encode, pattern  # noqa: E402
from thumbnailer_support import Checks, read_png  # noqa: E402

EXTENSIONS = (".spr", ".s16", ".c16")
MIB = 1 << 20


def fixtures():
    """(file name, bytes) of the multi-frame files written for this test."""
    def frames(kind, sizes, seed):
        return [(w, h, pattern(w, h, seed + i, kind == "spr")) for i, (w, h) in enumerate(sizes)]

    walk, _ = encode("c16", frames("c16", [(5, 3), (7, 9), (1, 1), (12, 4)], 0))
    # 1000 x 300 RGBA is more than one band of the Windows encoder; on the
    # sheet (2000 x 300) it is several.
    wide, _ = encode("s16", frames("s16", [(1000, 300), (3, 2)], 10), rgb565=False)
    palette, _ = encode("spr", frames("spr", [(9, 4), (4, 9), (16, 16)], 20))
    damaged, entries = encode("c16", frames("c16", [(6, 5), (6, 5), (6, 5)], 30))
    damaged = bytearray(damaged)
    struct.pack_into("<I", damaged, entries[1], len(damaged) + 100)  # frame 2's pixels lie past the end
    return [("walk.c16", walk), ("wide.s16", wide), ("palette.spr", palette), ("damaged.c16", bytes(damaged)),
            ("w\u00e4lk \u20ac\U0001F600.c16", walk)]


def samples():
    folder = os.path.join(ROOT, "samples")
    names = sorted(name for name in os.listdir(folder) if name.lower().endswith(EXTENSIONS))
    result = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            result.append((name, f.read()))
    return result


def windows_path(path, forward):
    """The path as a Windows program sees it: drive Z: is "/".  `forward`
    keeps forward slashes, which Windows takes as separators too."""
    path = "Z:" + os.path.abspath(path)
    return path if forward else path.replace("/", "\\")


class Tools:
    def __init__(self, native, runner, work):
        self.native = native
        self.runner = runner
        self.work = work
        # Wine turns the command line into UTF-16 from the Unix locale's
        # character set (Windows programs get UTF-16 from the system): names
        # outside ASCII need a UTF-8 locale on the Wine side.
        self.wine_env = dict(os.environ, LC_ALL="C.UTF-8")

    def run(self, command, env=None):
        """(exit status, stdout, stderr).  Output goes through files, not
        pipes: services that Wine starts for a program inherit its output
        and may outlive it."""
        with tempfile.TemporaryFile(dir=self.work) as out, tempfile.TemporaryFile(dir=self.work) as err:
            status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                    timeout=300).returncode
            out.seek(0)
            err.seek(0)
            # The Windows console runtime writes text with CRLF line ends.
            text = [f.read().decode("utf-8", "replace").replace("\r\n", "\n") for f in (out, err)]
        return status, text[0], text[1]

    def windows(self, *args):
        result = self.run([*self.runner, *args], self.wine_env)
        # "wine client error" is Wine's own: the program lost its wineserver
        # (seen once here: "recvmsg: Connection reset by peer") and did not
        # run to its end through nothing it did.  A failure that says nothing
        # at all is not the tool's either (every failure of the tool is a line
        # on stderr): seen once here, an export that wrote nothing and exited
        # 1 without a word, while other Wine programs ran beside it.  Such a
        # run is made once more; what the second one does stands.
        if "wine client error" in result[2] or (result[0] != 0 and not result[1] and not result[2]):
            print("note: Wine lost tamsorel.exe %s before it said anything; running it again" % args[0])
            result = self.run([*self.runner, *args], self.wine_env)
        return result

    def linux(self, *args):
        return self.run([self.native, *args])


def named(text, names):
    """`text` with each file name in `names` (Windows path or native path ->
    its placeholder) replaced."""
    for name, placeholder in sorted(names.items(), key=lambda item: -len(item[0])):
        text = text.replace(name, placeholder)
    return text


def png_files(folder):
    return sorted(name for name in os.listdir(folder) if name != "sheet" and not name.lower().endswith(EXTENSIONS))


def decoded(path):
    try:
        return read_png(path)
    except (OSError, ValueError) as problem:
        return "not an 8-bit RGBA PNG: %s" % problem


def png_of(width, height, colour, depth, samples, palette=b"", transparency=b""):
    """A PNG of `samples` (one int per channel sample, row by row) in any
    colour type and bit depth, packed here: what the two PNG readers must
    turn into the same RGBA."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        row = samples[y * width * channels:(y + 1) * width * channels]
        if depth == 16:
            raw += struct.pack(">%dH" % len(row), *row)
        elif depth == 8:
            raw += bytes(row)
        else:
            value, count = 0, 0
            for sample in row:
                value = value << depth | sample
                count += depth
                if count == 8:
                    raw.append(value)
                    value, count = 0, 0
            if count:
                raw.append(value << (8 - count))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if palette:
        out += chunk(b"PLTE", palette)
    if transparency:
        out += chunk(b"tRNS", transparency)
    return out + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")


def png_fixtures():
    """(name, bytes) of PNGs in the colour types and depths an editor may save."""
    w, h = 13, 7
    n = w * h
    return [
        ("rgb16.png", png_of(w, h, 2, 16, [(i * 7919 + c * 104729) % 65536 for i in range(n) for c in range(3)])),
        ("rgba16.png", png_of(w, h, 6, 16, [(i * 6151 + c * 3571) % 65536 for i in range(n) for c in range(4)])),
        ("grey4.png", png_of(w, h, 0, 4, [i % 16 for i in range(n)])),
        ("greyalpha8.png", png_of(w, h, 4, 8, [v for i in range(n) for v in (i * 3 % 256, i * 37 % 256)])),
        ("palette.png", png_of(w, h, 3, 8, [i % 5 for i in range(n)], palette=bytes(range(0, 15 * 17, 17)),
                               transparency=bytes((0, 127, 128, 255)))),
    ]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def broken_png():
    """A 300 x 300 PNG whose image data is zeros from its middle on, with a
    valid checksum: it fails once decoding has begun."""
    data = bytearray(png_of(300, 300, 6, 8, [5, 6, 7, 255] * 90000))
    idat = data.index(b"IDAT")
    length = struct.unpack_from(">I", data, idat - 4)[0]
    body = bytes(data[idat + 4:idat + 4 + length // 2]) + bytes(length - length // 2)
    data[idat + 4:idat + 4 + length] = body
    struct.pack_into(">I", data, idat + 4 + length, zlib.crc32(b"IDAT" + body))
    return bytes(data)


def write_big_spr(path, side):
    """One side x side frame of palette indices, written row by row (the
    test's own memory stays small: a child's peak counts it)."""
    row = bytes((x // 32) % 255 + 1 if (x // 1024) % 4 else 0 for x in range(side))
    with open(path, "wb") as f:
        f.write(struct.pack("<HIHH", 1, 10, side, side))
        for y in range(side):
            f.write(row[y % 61:] + row[:y % 61])


def peak_of(command, env):
    """(exit status, peak resident bytes) of `command`, measured in a small
    Python process of its own: a child's peak counts the memory of the
    process it was started from."""
    helper = ("import os, subprocess, sys\n"
              "child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,"
              " stderr=subprocess.DEVNULL)\n"
              "_, status, usage = os.wait4(child.pid, 0)\n"
              "print(os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024)\n")
    out = subprocess.run([sys.executable, "-c", helper, *command], env=env, stdout=subprocess.PIPE,
                         timeout=600, check=True).stdout.split()
    return int(out[0]), int(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("command", nargs="+", help="the Wine runner and tamsorel.exe")
    args = parser.parse_args()
    if not os.access(args.native, os.X_OK):
        print("FAIL: the native tool %s is missing: build the native lane first (./run build native)" % args.native)
        return 1
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    tools = Tools(args.native, args.command, args.work)
    checks = Checks()
    check = checks.check

    status, win_help, _ = tools.windows("--help")
    native_status, native_help, _ = tools.linux("--help")
    check(status == native_status == 0 and win_help == native_help and "export" in win_help,
          "--help: exit %d and the native text (%r)" % (status, win_help[:200]))

    # Each input twice, in a folder of its own for each tool; every other
    # one is named with forward slashes.
    inputs, sample_files = [], samples()
    for index, (name, data) in enumerate(sample_files + fixtures()):
        paths = {}
        for side in ("win", "native"):
            folder = os.path.join(args.work, side, str(index))
            os.makedirs(os.path.join(folder, "sheet"))
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            paths[side] = os.path.join(folder, name)
        forward = index % 2 == 1
        inputs.append({"name": name, "native": paths["native"], "win": windows_path(paths["win"], forward),
                       "win_dir": os.path.dirname(paths["win"]), "native_dir": os.path.dirname(paths["native"]),
                       "forward": forward})
    check(sample_files, "samples/ holds sprites")
    placeholders = {}
    for number, i in enumerate(inputs):
        placeholders[i["win"]] = placeholders[i["native"]] = "<FILE %d>" % number

    # info, all inputs in one run of each tool.
    win = tools.windows("info", "--json", *[i["win"] for i in inputs])
    native = tools.linux("info", "--json", *[i["native"] for i in inputs])
    check(win[0] == native[0] == 0 and win[2] == native[2] == "",
          "info --json: exit %d quietly, as the native tool (%d): %r" % (win[0], native[0], win[2]))
    win_lines, native_lines = win[1].splitlines(), native[1].splitlines()
    check(len(win_lines) == len(native_lines) == len(inputs), "info --json: one line per file")
    for i, win_line, native_line in zip(inputs, win_lines, native_lines):
        try:
            win_object, native_object = json.loads(win_line), json.loads(native_line)
        except ValueError:
            check(False, "%s: info --json is not JSON: %r" % (i["name"], win_line))
            continue
        check(win_object.pop("file", None) == i["win"], "%s: info --json names the file as given" % i["name"])
        native_object.pop("file", None)
        check(win_object == native_object, "%s: info --json differs from the native tool's:\n  %s\n  %s"
              % (i["name"], win_line, native_line))
    for damaged in (i for i in inputs if i["name"] == "damaged.c16"):
        line = win_lines[inputs.index(damaged)]
        check('"damaged": null' in line and '"damaged": "' in line, "damaged.c16: one frame listed as damaged")

    # The runtime expands wildcards, as a POSIX shell does for the native tool.
    walk = next(i for i in inputs if i["name"] == "walk.c16")
    status, out, err = tools.windows("info", "--json", windows_path(os.path.join(walk["win_dir"], "*.c16"), False))
    check(status == 0 and [json.loads(line).get("file") for line in out.splitlines()] == [
          windows_path(os.path.join(walk["win_dir"], "walk.c16"), False)],
          "info --json DIR\\*.c16 lists walk.c16 alone (%d): %r %r" % (status, out, err))

    win = tools.windows("info", *[i["win"] for i in inputs])
    native = tools.linux("info", *[i["native"] for i in inputs])
    check(win[0] == native[0] and named(win[1], placeholders) == named(native[1], placeholders)
          and named(win[2], placeholders) == named(native[2], placeholders),
          "info: exit %d and text as the native tool's (%d):\n%s\n---\n%s" % (win[0], native[0], win[1], native[1]))

    # export: every frame beside the input, then a sheet into another folder.
    for i in inputs:
        win_sheet = windows_path(os.path.join(i["win_dir"], "sheet"), i["forward"])
        for what, win_args, native_args in (
                ("export", [i["win"]], [i["native"]]),
                ("export --sheet -o", ["--sheet", "-o", win_sheet, i["win"]],
                 ["--sheet", "-o", os.path.join(i["native_dir"], "sheet"), i["native"]])):
            win = tools.windows("export", *win_args)
            native = tools.linux("export", *native_args)
            check(win[0] == native[0] and win[1] == native[1] == ""
                  and named(win[2], placeholders) == named(native[2], placeholders),
                  "%s: %s exits %d, as the native tool (%d), with the same lines on stderr:\n%s\n---\n%s"
                  % (i["name"], what, win[0], native[0], win[2], native[2]))
        for sub in ("", "sheet"):
            win_dir, native_dir = os.path.join(i["win_dir"], sub), os.path.join(i["native_dir"], sub)
            written, expected = png_files(win_dir), png_files(native_dir)
            check(written == expected and expected, "%s: wrote %r; the native tool %r" % (i["name"], written, expected))
            for png in sorted(set(written) & set(expected)):
                got, want = decoded(os.path.join(win_dir, png)), decoded(os.path.join(native_dir, png))
                check(not isinstance(want, str), "%s: the native %s: %s" % (i["name"], png, want))
                check(got == want, "%s: %s is not the native tool's picture (%s)"
                      % (i["name"], png, got if isinstance(got, str) else "%d x %d" % got[:2]))

    # create and convert: the same bytes from both tools.  PNGs of several
    # colour types and depths, and every frame the native tool exported.
    made = os.path.join(args.work, "made")
    os.makedirs(made)
    pngs = []
    for name, data in png_fixtures():
        with open(os.path.join(made, name), "wb") as f:
            f.write(data)
        pngs.append(os.path.join(made, name))
    for i in inputs:
        pngs += [os.path.join(i["native_dir"], png) for png in png_files(i["native_dir"]) if png.endswith(".png")]
    for kind, fmt in (("spr", []), ("s16", ["--format", "rgb555"]), ("c16", [])):
        win_out, native_out = os.path.join(made, "win." + kind), os.path.join(made, "native." + kind)
        win = tools.windows("create", "-o", windows_path(win_out, False), *fmt, *[windows_path(p, False) for p in pngs])
        native = tools.linux("create", "-o", native_out, *fmt, *pngs)
        same = os.path.exists(win_out) and os.path.exists(native_out) and open(win_out, "rb").read() == open(native_out, "rb").read()
        check(win[0] == native[0] == 0 and same, "create %s from %d PNGs: the native tool's bytes (%d %r; %d %r)"
              % (kind, len(pngs), win[0], win[2], native[0], native[2]))
        for target in ("spr", "s16", "c16"):
            if target == kind:
                continue
            win_to, native_to = os.path.join(made, "win-to." + target), os.path.join(made, "native-to." + target)
            win = tools.windows("convert", windows_path(native_out, True), windows_path(win_to, True))
            native = tools.linux("convert", native_out, native_to)
            same = os.path.exists(win_to) and open(win_to, "rb").read() == open(native_to, "rb").read()
            check(win[0] == native[0] == 0 and same and named(win[1], {windows_path(win_to, True): "OUT"})
                  == named(native[1], {native_to: "OUT"}),
                  "convert %s to %s: the native tool's bytes and words (%r; %r)" % (kind, target, win[1], native[1]))
    sheet = next(os.path.join(i["native_dir"], "sheet", png) for i in inputs if i["name"] == "walk.c16"
                 for png in png_files(os.path.join(i["native_dir"], "sheet")))
    win = tools.windows("create", "-o", windows_path(os.path.join(made, "win-sheet.c16"), False), "--sheet",
                        windows_path(sheet, False), "--cell", "12x9")
    native = tools.linux("create", "-o", os.path.join(made, "native-sheet.c16"), "--sheet", sheet, "--cell", "12x9")
    check(win[0] == native[0] == 0 and open(os.path.join(made, "win-sheet.c16"), "rb").read()
          == open(os.path.join(made, "native-sheet.c16"), "rb").read(), "create --sheet: the native tool's bytes")
    status, _, err = tools.windows("create", "-o", windows_path(os.path.join(made, "x.c16"), False),
                                   windows_path(os.path.join(made, "win.spr"), False))
    check(status == 1 and "not a PNG" in err and not os.path.exists(os.path.join(made, "x.c16")),
          "a sprite given as a PNG is refused: %r" % err)

    # Failures: the native tool's words, OUT as it was, no temporary file.
    # Each tool in a folder of its own with the same files.
    damaged_c16 = next(data for name, data in fixtures() if name == "damaged.c16")
    sides = {}
    for side in ("win", "native"):
        folder = os.path.join(args.work, "refused-" + side)
        os.makedirs(folder)
        for name, data in (("a.png", png_fixtures()[0][1]), ("broken.png", broken_png()), ("damaged.c16", damaged_c16),
                           ("kept.s16", b"old"), ("locked.s16", b"locked")):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(folder, "locked.s16"), 0o444)
        sides[side] = folder
    # A device: NUL (in any folder) for Windows, a link to /dev/null here.
    os.symlink("/dev/null", os.path.join(sides["native"], "device.s16"))
    files = ("a.png", "broken.png", "damaged.c16", "kept.s16", "locked.s16", "device.s16")

    def spelled(side, name):
        if side == "win":
            return windows_path(os.path.join(sides[side], "NUL.s16" if name == "device.s16" else name), False)
        return os.path.join(sides[side], name)
    names = {spelled(side, name): "<%s>" % name for side in sides for name in files}
    for what, command, out in (
            ("a damaged frame found while OUT is written", ["convert", "damaged.c16", "kept.s16"], "kept.s16"),
            ("a PNG that breaks after a frame is written", ["create", "-o", "kept.s16", "a.png", "broken.png"],
             "kept.s16"),
            ("a read-only OUT", ["create", "-o", "locked.s16", "a.png"], "locked.s16"),
            ("OUT the input", ["convert", "damaged.c16", "damaged.c16"], "damaged.c16"),
            ("a device as OUT", ["create", "-o", "device.s16", "a.png"], None)):
        before = {side: read(os.path.join(sides[side], out)) for side in sides} if out else {}
        win = tools.windows(*[spelled("win", a) if a in files else a for a in command])
        native = tools.linux(*[spelled("native", a) if a in files else a for a in command])
        kept = all(read(os.path.join(sides[side], out)) == before[side] for side in before)
        # The two decoders word what is wrong in the image data their own way.
        same_line = [re.sub(r"(the PNG is damaged): [^;]*;", r"\1;", named(text, names)) for text in (win[2], native[2])]
        check(win[0] == native[0] == 1 and same_line[0] == same_line[1] and win[2].count("\n") == 1 and kept,
              "%s: exit 1, the native tool's line, OUT as it was (%d %r; %d %r)"
              % (what, win[0], win[2], native[0], native[2]))
    left = [n for n in os.listdir(sides["win"]) if n.endswith(".tmp") or n.startswith("~")]
    check(not left, "no temporary file is left behind: %r" % left)

    # Peak memory: OUT streamed into its file, not gathered in memory.
    side = 8192
    big, big_out = os.path.join(made, "big.spr"), os.path.join(made, "big.s16")
    write_big_spr(big, side)
    _, wine_alone = peak_of([*tools.runner, "--help"], tools.wine_env)
    status, peak = peak_of([*tools.runner, "convert", windows_path(big, False), windows_path(big_out, False)],
                           tools.wine_env)
    written = os.path.getsize(big_out) if os.path.exists(big_out) else 0
    bound = wine_alone + os.path.getsize(big) + 64 * MIB
    print("convert %d x %d SPR -> S16: peak %.1f MiB (Wine alone %.1f MiB, input %.1f MiB, output %.1f MiB, bound "
          "%.1f MiB)" % (side, side, peak / MIB, wine_alone / MIB, os.path.getsize(big) / MIB, written / MIB, bound / MIB))
    check(status == 0 and written == 6 + 8 + 2 * side * side, "convert %d x %d SPR -> S16 written (%d, %d bytes)"
          % (side, side, status, written))
    check(peak <= bound, "convert %d x %d SPR -> S16: peak %d bytes within %d" % (side, side, peak, bound))
    for path in (big, big_out):
        if os.path.exists(path):
            os.remove(path)

    if not checks.failures:
        shutil.rmtree(args.work, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    sys.exit(main())
