#!/usr/bin/python3
"""Judges what the background geography passes stored for a library of
photos placed at real GeoNames points.

Usage: geo_backfill_oracle.py DIR

DIR holds, as the test wrote them:
  countries.tsv  the delta-encoded country table the index loads
  lead.tsv       the rectangles that lead the index (absolute coordinates)
  places.tsv     the distribution database's place table: name, lat, lon
  photos.tsv     id, lat, lon (as stored), the stored country code, the
                 stored place label, and the places the label was chosen
                 from ("name@lat,lon" joined by "|", "-" for none)

Checks, independently of the program:
  - the stored country is Shapely's answer for the point (containment,
    else the nearest outline; geo_lookup_oracle's rules); points within
    1 km of a border are left out;
  - the places a label was chosen from, cut at 40 km, are exactly the
    places a brute-force haversine search finds within 40 km (places
    within 10 m of the circle are left out);
  - a label names one of those places, or is empty.
Prints what failed and exits 1 on any failure.
"""
import math
import sys
from pathlib import Path

import numpy as np
from shapely.geometry import Point

sys.path.insert(0, str(Path(__file__).resolve().parent))
import geo_lookup_oracle as glo  # noqa: E402

RADIUS_KM = 40.0
EDGE_KM = 0.01
BORDER_DEG = 1.0 / 111.0


def main():
    d = Path(sys.argv[1])
    features = glo.read_plain_table((d / "lead.tsv").read_text()) + glo.read_delta_table(
        (d / "countries.tsv").read_text())
    countries = glo.Countries(features)
    code_of = {}
    for name, code, _ in features:
        code_of.setdefault(name, set()).add(code)

    names, lats, lons = [], [], []
    for line in (d / "places.tsv").read_text().splitlines():
        n, la, lo = line.split("\t")
        names.append(n)
        lats.append(float(la))
        lons.append(float(lo))
    plat = np.radians(np.array(lats))
    plon = np.radians(np.array(lons))

    failures = []
    judged_countries = near_border = judged_places = 0
    for line in (d / "photos.tsv").read_text().splitlines():
        pid, la, lo, code, label, cands = line.split("\t")
        lat, lon = float(la), float(lo)

        # Countries.
        pt = Point(lon, lat)
        bx = countries.bounds
        close = np.nonzero((bx[:, 0] - BORDER_DEG <= lon) & (lon <= bx[:, 2] + BORDER_DEG) &
                           (bx[:, 1] - BORDER_DEG <= lat) & (lat <= bx[:, 3] + BORDER_DEG))[0]
        if any(countries.ring_distance(k, pt) < BORDER_DEG for k in close):
            near_border += 1
        else:
            judged_countries += 1
            accepted = set().union(*(code_of[n] for n in countries.answer(lon, lat)))
            if code not in accepted:
                failures.append(f"photo {pid} at {lat},{lon}: country {code}, Shapely says {sorted(accepted)}")

        # Places within reach.
        p1, l1 = math.radians(lat), math.radians(lon)
        a = np.sin((plat - p1) / 2) ** 2 + math.cos(p1) * np.cos(plat) * np.sin((plon - l1) / 2) ** 2
        dist = 12742.0 * np.arcsin(np.minimum(np.sqrt(a), 1.0))
        brute = {(names[i], lats[i], lons[i]) for i in np.nonzero(dist <= RADIUS_KM)[0]}
        edge = {(names[i], lats[i], lons[i]) for i in np.nonzero(np.abs(dist - RADIUS_KM) < EDGE_KM)[0]}
        chosen_from = set()
        if cands != "-":
            for c in cands.split("|"):
                n, ll = c.rsplit("@", 1)
                cla, clo = (float(v) for v in ll.split(","))
                if glo.haversine_km(lat, lon, cla, clo) <= RADIUS_KM:
                    chosen_from.add((n, cla, clo))
        judged_places += 1
        key = lambda s: {(n, round(a, 4), round(b, 4)) for n, a, b in s}  # noqa: E731
        missing = key(brute - edge) - key(chosen_from)
        extra = key(chosen_from - edge) - key(brute)
        if missing or extra:
            failures.append(f"photo {pid} at {lat},{lon}: places missed {sorted(missing)[:3]}, "
                            f"places too far {sorted(extra)[:3]}")
        if label:
            place = label.split(", ")[0]
            if not any(label == n or label.startswith(n + ", ") for n, _, _ in chosen_from):
                failures.append(f"photo {pid}: label {label!r} ({place!r}) is none of the places within reach")

    print(f"[geo-backfill-oracle] {judged_countries} countries judged ({near_border} near a border left out), "
          f"{judged_places} place searches judged")
    for f in failures[:40]:
        print("[geo-backfill-oracle] " + f)
    if len(failures) > 40:
        print(f"[geo-backfill-oracle] ... {len(failures) - 40} more")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
