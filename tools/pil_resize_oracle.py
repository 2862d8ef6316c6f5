#!/usr/bin/python3
"""Pillow's resize as the oracle for the program's own resamplers.

Usage: pil_resize_oracle.py FOLDER
FOLDER holds cases.txt (one case a line: name width height dst_width
dst_height [filter]) and, per case, NAME.rgb (packed RGB). Writes NAME.out
with Image.resize((dst_width, dst_height), FILTER) of each; the filter is
bicubic (the default), bilinear or lanczos.
Needs Debian's python3-pil.
"""
import os
import sys

from PIL import Image

FILTERS = {
    "bicubic": Image.BICUBIC,
    "bilinear": Image.BILINEAR,
    "lanczos": Image.LANCZOS,
}


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "cases.txt")) as f:
        for line in f:
            if not line.strip():
                continue
            fields = line.split()
            name, w, h, dw, dh = fields[:5]
            resample = FILTERS[fields[5] if len(fields) > 5 else "bicubic"]
            with open(os.path.join(folder, name + ".rgb"), "rb") as src:
                data = src.read()
            img = Image.frombytes("RGB", (int(w), int(h)), data)
            out = img.resize((int(dw), int(dh)), resample)
            with open(os.path.join(folder, name + ".out"), "wb") as dst:
                dst.write(out.tobytes())


if __name__ == "__main__":
    main()
