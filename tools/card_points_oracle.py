#!/usr/bin/python3
"""Scores share cards independently of the program and compares.

Usage: card_points_oracle.py CASES.tsv

Each line: library_count, country_share, focus_label, iucn, aesthetics,
box_area, first ("-" for an absent value; 32-bit inputs written as their
widened doubles), then the program's points, parts (six integers joined by
","), why and missing (names joined by ",", "-" when empty) and factors
(six numbers joined by ","). Prints the first differences and exits 1.
"""
import math
import sys

NAMES = ["iucn", "library", "country", "quality", "size", "first"]
WEIGHTS = [0.3, 0.25, 0.1, 0.2, 0.1, 0.05]


def clamp(v):
    if math.isnan(v):
        return 0.0
    return min(max(v, 0.0), 1.0)


def round_half_away(x):
    r = math.floor(abs(x))
    if abs(x) - r >= 0.5:
        r += 1
    return math.copysign(r, x)


def opt(text, conv):
    return None if text == "-" else conv(text)


def score(lib, share, label, iucn, aes, area, first):
    f = [0.0] * 6
    missing = []
    if iucn is None:
        missing.append("iucn")
    else:
        f[0] = clamp(iucn) if math.isfinite(iucn) else 0.0
    if lib is None or lib < 1:
        missing.append("library")
    else:
        f[1] = clamp(1.0 - math.log(lib) / math.log(500.0))
    if share is None:
        missing.append("country")
    else:
        f[2] = clamp(1.0 - share)
    bonus = None
    if label is not None:
        l = label.strip(" \t\n\r\f\v").lower()
        bonus = {"net": 0.4, "sharp": 0.4, "soft": 0.2, "acceptable": 0.2,
                 "flou": 0.4 * 0.2, "blurry": 0.4 * 0.2}.get(l)
    if aes is None and bonus is None:
        missing.append("quality")
    else:
        base = 0.6 * clamp(aes) if aes is not None and math.isfinite(aes) else 0.0
        f[3] = base + (bonus or 0.0)
    if area is not None and math.isfinite(area) and area > 0:
        f[4] = min(1.0, math.sqrt(area) / 0.6)
    else:
        missing.append("size")
    if first is None:
        missing.append("first")
    else:
        f[5] = 1.0 if first else 0.0
    o = 0.0
    for w, v in zip(WEIGHTS, f):
        o += w * v
    o = clamp(o)
    e = 10.0 * round_half_away(22.0 * o)
    exact = [WEIGHTS[i] * (f[i] * e) / o if o > 0 else 0.0 for i in range(6)]
    parts = [math.floor(x) for x in exact]
    rem = int(e) - sum(parts)
    if rem > 0:
        order = sorted(range(6), key=lambda i: (-(exact[i] - math.floor(exact[i])), i))
        for step in range(12):
            if rem == 0:
                break
            i = order[step % 6]
            if exact[i] > 0:
                parts[i] += 1
                rem -= 1
    why = [NAMES[i] for i in sorted(range(6), key=lambda i: (-parts[i], i)) if parts[i] > 0]
    factors = [round_half_away(v * 1000.0) / 1000.0 for v in f]
    return int(e) + 30, parts, why, missing, factors


def main():
    bad = 0
    for n, line in enumerate(open(sys.argv[1], encoding="utf-8"), 1):
        c = line.rstrip("\n").split("\t")
        lib = opt(c[0], int)
        share = opt(c[1], float)
        label = None if c[2] == "-" else c[2]
        iucn, aes, area = (opt(x, float) for x in c[3:6])
        first = opt(c[6], lambda t: t == "1")
        points, parts, why, missing, factors = score(lib, share, label, iucn, aes, area, first)
        got_points = int(c[7])
        got_parts = [int(x) for x in c[8].split(",")]
        got_why = [] if c[9] == "-" else c[9].split(",")
        got_missing = [] if c[10] == "-" else c[10].split(",")
        got_factors = [float(x) for x in c[11].split(",")]
        if (points, parts, why, missing) != (got_points, got_parts, got_why, got_missing) or any(
                abs(a - b) > 1e-12 for a, b in zip(factors, got_factors)):
            bad += 1
            if bad <= 5:
                print(f"line {n}: want {points} {parts} {why} {missing} {factors}; "
                      f"got {got_points} {got_parts} {got_why} {got_missing} {got_factors}")
    print(f"{bad} of {n} cases differ")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
