#!/usr/bin/python3
"""Expected outputs of the image kernels (core/quality/saliency), from OpenCV.

Usage: gen_kernel_expectations.py OUT_FILE
Writes a seeded set of small random float images and, per case, what
OpenCV (Debian's python3-opencv) computes for it: resize with INTER_AREA
(shrinking only: OpenCV enlarges INTER_AREA bilinearly, the kernels
repeat pixels), INTER_CUBIC, INTER_LINEAR and INTER_NEAREST, GaussianBlur,
Laplacian and boxFilter with BORDER_REFLECT_101 (boxFilter also with a zero
constant border). Mean/variance and percentiles come from numpy; the
spectral-residual saliency map is composed from numpy's FFT and the OpenCV
kernels above, in double precision where the program uses floats.

Differences that are deliberate and not generated here:
  - the kernels' Laplacian is 4c - l - r - u - d, OpenCV's ksize=1
    Laplacian is its negation (the script negates it);
  - INTER_AREA enlargement (see above).

File format (text): blocks of a header line and one line of values.
  image ID W H                     then W*H values
  case OP IMAGE_ID ARGS... STRIDE OW OH
                                   then every STRIDE-th of the OW*OH
                                   expected values
  stats IMAGE_ID P1 P2 ...         then mean, variance, one value per p
"""
import sys

import cv2
import numpy as np

SEED = 20261217
R101 = cv2.BORDER_REFLECT_101

# (w, h, kind): "unit" random values in [0, 1), "byte" whole numbers 0-255
# on a gradient (grey photos), "digit" whole numbers 0-9 (larger images
# kept small on disk).
IMAGES = [
    (1, 1, "unit"), (1, 7, "unit"), (7, 1, "unit"), (2, 5, "unit"), (5, 3, "unit"),
    (13, 11, "unit"), (2, 2, "byte"), (17, 16, "byte"), (40, 30, "byte"),
    (70, 66, "digit"),
]
RESIZE_TARGETS = [(1, 1), (3, 2), (5, 5), (8, 13), (4, 9), (7, 1), (11, 6)]


def make_image(rng, w, h, kind):
    if kind == "unit":  # three decimals: the text form is exact and short
        return np.round(rng.random((h, w)), 3).astype(np.float32)
    if kind == "byte":
        ramp = np.linspace(0, 191, w)[None, :]
        return np.floor(rng.random((h, w)) * 64 + ramp).astype(np.float32)
    return rng.integers(0, 10, (h, w)).astype(np.float32)


def fmt(values, digits=6):
    pattern = "%%.%dg" % digits
    return " ".join(pattern % float(v) for v in np.asarray(values, dtype=np.float32).ravel())


def gauss_size(sigma):
    v = np.float32(8.0) * np.float32(sigma) + np.float32(1.0)
    r = np.floor(v + np.float32(0.5))  # halves away from zero (v > 0)
    return int(r) | 1 if r > 1 else 1


def saliency_reference(img):
    h, w = img.shape
    small = cv2.resize(img, (64, 64), interpolation=cv2.INTER_AREA).astype(np.float64)
    spectrum = np.fft.fft2(small)
    log_amp = np.log(np.abs(spectrum) + 1e-8)
    phase = np.angle(spectrum)
    avg = cv2.blur(log_amp, (3, 3), borderType=R101)
    rebuilt = np.exp(log_amp - avg) * np.exp(1j * phase)
    back = np.fft.ifft2(rebuilt)  # the unnormalised inverse times 2^-12
    energy = (back.real ** 2 + back.imag ** 2).astype(np.float32)
    blurred = cv2.GaussianBlur(energy, (27, 27), 3.2, borderType=R101)
    # OpenCV's bilinear resize is the separable x-then-y linear resize.
    up = cv2.resize(blurred, (w, h), interpolation=cv2.INTER_LINEAR).astype(np.float64)
    lo, hi = np.nanmin(up), np.nanmax(up)
    if hi - lo <= 1e-8:
        return np.zeros_like(up)
    return (up - lo) / (hi - lo)


def main():
    out_path = sys.argv[1]
    rng = np.random.default_rng(SEED)
    lines = []
    images = {}
    for iid, (w, h, kind) in enumerate(IMAGES):
        img = make_image(rng, w, h, kind)
        images[iid] = img
        lines.append("image %d %d %d" % (iid, w, h))
        lines.append(" ".join("%.3f" % v if kind == "unit" else "%d" % v for v in img.ravel()).replace(".000", ""))

    def case(op, iid, args, out, digits=6, stride=1):
        oh, ow = out.shape
        lines.append("case %s %d %s %d %d" % (op, iid, " ".join(str(a) for a in args + [stride]), ow, oh))
        lines.append(fmt(out.ravel()[::stride], digits))

    for iid, img in images.items():
        h, w = img.shape
        if w * h > 2000:
            continue
        # Every image meets a rotating share of the targets, so sizes stay
        # small while every (image, op) pair enlarges and shrinks somewhere.
        if w * h > 100:
            targets = [(5, 5), (11, 6)]
        else:
            targets = [t for n, t in enumerate(RESIZE_TARGETS) if (n + iid) % 2 == 0]
        for ow, oh in targets:
            if ow <= w and oh <= h:
                case("resize_area", iid, [], cv2.resize(img, (ow, oh), interpolation=cv2.INTER_AREA))
            case("resize_cubic", iid, [], cv2.resize(img, (ow, oh), interpolation=cv2.INTER_CUBIC))
            case("resize_linear", iid, [], cv2.resize(img, (ow, oh), interpolation=cv2.INTER_LINEAR))
            case("resize_nearest", iid, [], cv2.resize(img, (ow, oh), interpolation=cv2.INTER_NEAREST))
        if w * h > 300:
            continue
        if w * h > 200:
            sigmas = (3.2,)
        elif w * h > 100:
            sigmas = (1.0, 2.0, 3.2)
        else:
            sigmas = (0.1, 1.0, 3.2)
        for sigma in sigmas:
            k = gauss_size(sigma)
            case("gaussian", iid, [sigma], cv2.GaussianBlur(img, (k, k), sigma, sigmaY=sigma, borderType=R101))
        case("laplacian", iid, [], -cv2.Laplacian(img, cv2.CV_32F, ksize=1, borderType=R101))
        if w * h <= 20:
            boxes = [(k, n, z) for k in (2, 3) for n in (0, 1) for z in (0, 1)]
        elif w * h <= 200:
            boxes = [(1, 1, 0), (2, 1, 0), (3, 0, 1), (3, 1, 0), (4, 0, 1), (7, 1, 0), (32, 1, 0)]
        else:
            boxes = [(3, 0, 1), (32, 1, 0)]
        for k, normalise, zero in boxes:
            border = cv2.BORDER_CONSTANT if zero else R101
            case("box", iid, [k, normalise, zero],
                 cv2.boxFilter(img, cv2.CV_32F, (k, k), normalize=bool(normalise), borderType=border))
        ps = [0, 12.5, 50, 90, 95, 100]
        vals = img.ravel().astype(np.float64)
        lines.append("stats %d %s" % (iid, " ".join(str(p) for p in ps)))
        lines.append(fmt([vals.mean(), vals.var()] + [np.percentile(vals, p) for p in ps]))

    # The saliency maps are compared on every 5th value.
    for iid, img in images.items():
        h, w = img.shape
        if w >= 64 and h >= 64:
            case("saliency", iid, [], saliency_reference(img), digits=5, stride=5)

    with open(out_path, "w") as f:
        f.write("# Generated by tools/gen_kernel_expectations.py (OpenCV %s, numpy %s)\n"
                % (cv2.__version__, np.__version__))
        f.write("\n".join(lines))
        f.write("\n")


if __name__ == "__main__":
    main()
