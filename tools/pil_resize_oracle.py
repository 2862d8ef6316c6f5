#!/usr/bin/python3
"""Pillow's bicubic resize as the oracle for the program's own.

Usage: pil_resize_oracle.py FOLDER
FOLDER holds cases.txt (one case a line: name width height dst_width
dst_height) and, per case, NAME.rgb (packed RGB). Writes NAME.out with
Image.resize((dst_width, dst_height), Image.BICUBIC) of each.
Needs Debian's python3-pil.
"""
import os
import sys

from PIL import Image


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "cases.txt")) as f:
        for line in f:
            if not line.strip():
                continue
            name, w, h, dw, dh = line.split()
            with open(os.path.join(folder, name + ".rgb"), "rb") as src:
                data = src.read()
            img = Image.frombytes("RGB", (int(w), int(h)), data)
            out = img.resize((int(dw), int(dh)), Image.BICUBIC)
            with open(os.path.join(folder, name + ".out"), "wb") as dst:
                dst.write(out.tobytes())


if __name__ == "__main__":
    main()
