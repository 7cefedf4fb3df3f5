#!/usr/bin/python3
"""Two thumbnails side by side in one PNG, each scaled (nearest neighbour) to
the same height, with a gap between them: the demo's view of what the
thumbnail provider (transparency over a checkerboard) and IExtractImage (one
colour behind the sprite) give for the same file.

Usage: side_by_side.py LEFT RIGHT OUT.png [HEIGHT]
"""
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

GAP = 16


def main(argv):
    if len(argv) not in (4, 5):
        sys.stderr.write(__doc__)
        return 2
    height = int(argv[4]) if len(argv) == 5 else 256
    try:
        images = [GdkPixbuf.Pixbuf.new_from_file(path) for path in argv[1:3]]
    except Exception as error:  # GLib.Error: the file's own words
        sys.stderr.write("side_by_side: %s\n" % error)
        return 1
    scaled = []
    for image in images:
        width = max(1, round(image.get_width() * height / image.get_height()))
        scaled.append(image.add_alpha(False, 0, 0, 0).scale_simple(width, height, GdkPixbuf.InterpType.NEAREST))
    out = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, True, 8, scaled[0].get_width() + GAP + scaled[1].get_width(),
                               height)
    out.fill(0xFFFFFFFF)
    scaled[0].copy_area(0, 0, scaled[0].get_width(), height, out, 0, 0)
    scaled[1].copy_area(0, 0, scaled[1].get_width(), height, out, scaled[0].get_width() + GAP, 0)
    out.savev(argv[3], "png", [], [])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
