#!/usr/bin/python3
"""Expected answers of the country and city look-ups, computed by Shapely.

Usage: geo_lookup_oracle.py DIR [countries|cities]   (both when not named)

DIR holds the tables the index loads, as the test wrote them:
  countries.tsv  the delta-encoded country ring table (the bundled text)
  lead.tsv       the features that lead the index: name, code, polygon,
                 ring, absolute "lon,lat;..." coordinates
  cities.tsv     the cities table: name, lat, lon, country code, population
and receives:
  country_points.tsv  kind, lat, lon, accepted names ("|"-separated)
  city_points.tsv     kind, lat, lon, radius_km, accepted cities
                      ("name@lat,lon" with 17 significant digits,
                      "|"-separated; "-" for none)

The rules are the look-ups' own, answered independently: a point strictly
inside a polygon (off its holes) takes the first such feature in table
order; any other point takes the feature whose rings come nearest, planar
in degrees, trying also the point's copy across the antimeridian. A city is
the best (distance + 2 km) / population^0.25 among all cities within the
radius, by great-circle distance, scanned without any grid.

Where two answers are within 1e-9 of each other (a point on a shared
border, equal distances, a city exactly at the radius) every one of them is
accepted: the look-ups and GEOS may round such a case differently.
"""
import math
import random
import sys
from pathlib import Path

import numpy as np
from shapely.geometry import LineString, Point, Polygon
from shapely.prepared import prep

TIE = 1e-9


def f32(v):
    """The value as the single-precision look-up receives it."""
    return float(np.float32(v))


# ---------------------------------------------------------------- countries


def read_delta_table(text):
    """[(name, code, [[ring, ...] per polygon])] in table order, with the
    features that carry no usable code or name left out."""
    out = []
    cur = None

    def finish():
        if cur and cur[0] and cur[1] and cur[1] != "-99":
            out.append((cur[0], cur[1], [rings for rings in cur[2] if rings]))

    for line in text.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        name, code, poly_no, ring_no, coords = line.split("\t")
        poly_no, ring_no = int(poly_no), int(ring_no)
        if cur is None or cur[0] != name:
            finish()
            cur = (name, code, [])
        x = y = 0
        ring = []
        for i, pair in enumerate(coords.split(";")):
            dx, dy = (int(v) for v in pair.split(","))
            x, y = (dx, dy) if i == 0 else (x + dx, y + dy)
            ring.append((x / 1000.0, y / 1000.0))
        polys = cur[2]
        while len(polys) <= poly_no:
            polys.append([])
        if ring_no > 0 and not polys[poly_no]:
            continue  # a hole of no exterior
        polys[poly_no].append(ring)
    finish()
    return out


def read_plain_table(text):
    feats = {}
    order = []
    for line in text.splitlines():
        if not line.strip():
            continue
        name, code, poly_no, ring_no, coords = line.split("\t")
        ring = [tuple(float(v) for v in p.split(",")) for p in coords.split(";")]
        if name not in feats:
            feats[name] = (name, code, [])
            order.append(name)
        polys = feats[name][2]
        while len(polys) <= int(poly_no):
            polys.append([])
        polys[int(poly_no)].append(ring)
    return [feats[n] for n in order]


class Countries:
    def __init__(self, features):
        self.names = [f[0] for f in features]
        self.polys = []  # (feature number, polygon, prepared, boundary)
        for fi, (_, _, polygons) in enumerate(features):
            for rings in polygons:
                ext, holes = rings[0], rings[1:]
                boundary = [LineString(r) if len(r) > 1 else Point(r[0]) for r in rings]
                poly = Polygon(ext, holes) if len(ext) >= 3 else None
                self.polys.append((fi, poly, prep(poly) if poly is not None else None, boundary))
        bounds = []
        for fi, poly, _, boundary in self.polys:
            xs = [c[0] for c in _coords(boundary[0])]
            ys = [c[1] for c in _coords(boundary[0])]
            bounds.append((min(xs), min(ys), max(xs), max(ys)))
        self.bounds = np.array(bounds)

    def ring_distance(self, k, pt):
        return min(b.distance(pt) for b in self.polys[k][3])

    def answer(self, lon, lat):
        """The accepted feature names for the point."""
        pt = Point(lon, lat)
        b = self.bounds
        inside = np.nonzero((b[:, 0] <= lon) & (lon <= b[:, 2]) & (b[:, 1] <= lat) & (lat <= b[:, 3]))[0]
        containing = None
        on_edge = set()
        for k in inside:  # table order
            fi, _, prepared, _ = self.polys[k]
            if self.ring_distance(k, pt) < TIE:
                on_edge.add(fi)
            if containing is None and prepared is not None and prepared.contains(pt):
                containing = fi
        if containing is not None and not on_edge:
            return {self.names[containing]}
        if containing is not None:
            # On a border shared with the containing feature's neighbour.
            return {self.names[fi] for fi in on_edge | {containing}}
        # Nearest rings, through the point's copy across the antimeridian too.
        found = []
        for cx in (lon, lon - 360 if lon >= 0 else lon + 360):
            cpt = Point(cx, lat)
            dx = np.maximum.reduce([b[:, 0] - cx, np.zeros(len(b)), cx - b[:, 2]])
            dy = np.maximum.reduce([b[:, 1] - lat, np.zeros(len(b)), lat - b[:, 3]])
            box_d = np.hypot(dx, dy)
            best = math.inf
            for k in np.argsort(box_d, kind="stable"):
                if box_d[k] > best + TIE:
                    break
                d = self.ring_distance(k, cpt)
                best = min(best, d)
                found.append((d, self.polys[k][0]))
        best = min(d for d, _ in found)
        return {self.names[fi] for d, fi in found if d <= best + TIE}


def _coords(geom):
    return list(geom.coords)


def country_points(countries, features, rng):
    pts = []
    for _ in range(2000):
        pts.append(("random", rng.uniform(-90, 90), rng.uniform(-180, 180)))
    # Points inside the boxes of real polygons, so most fall on land.
    boxes = countries.bounds
    for _ in range(2000):
        x0, y0, x1, y1 = boxes[rng.randrange(len(boxes))]
        pts.append(("land", rng.uniform(y0, y1), rng.uniform(x0, x1)))

    def edge_offsets(kind, ring, n, offsets=(1e-3, 2e-4)):
        for _ in range(n):
            i = rng.randrange(len(ring) - 1)
            (ax, ay), (bx, by) = ring[i], ring[i + 1]
            length = math.hypot(bx - ax, by - ay)
            if length == 0:
                continue
            t = rng.uniform(0.1, 0.9)
            mx, my = ax + t * (bx - ax), ay + t * (by - ay)
            nx, ny = -(by - ay) / length, (bx - ax) / length
            for off in offsets:
                for side in (1, -1):
                    pts.append((kind, my + side * off * ny, mx + side * off * nx))

    rings = [r for _, _, polys in features for rs in polys for r in rs if len(r) >= 4]
    for _ in range(600):
        edge_offsets("border", rings[rng.randrange(len(rings))], 1)
    for _, _, polys in features:
        for rs in polys:
            for hole in rs[1:]:
                if len(hole) < 4:
                    continue
                inner = Polygon(hole).representative_point()
                pts.append(("hole", inner.y, inner.x))
                edge_offsets("hole", hole, 6)
    for _ in range(400):
        lon = rng.uniform(179, 180) * rng.choice((1, -1))
        pts.append(("antimeridian", rng.uniform(-60, 75), lon))
    for lat in range(-60, 76, 3):
        pts.append(("antimeridian", lat + 0.37, 180.0))
        pts.append(("antimeridian", lat + 0.37, -180.0))
    near_line = [r for r in rings if any(abs(abs(x) - 180) < 0.5 for x, _ in r)]
    for ring in near_line:
        edge_offsets("antimeridian", ring, 4)
    return [(kind, f32(lat), f32(lon)) for kind, lat, lon in pts if -90 <= lat <= 90 and -180 <= lon <= 180]


# ---------------------------------------------------------------- cities


def read_cities(text):
    out = []
    for line in text.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        f = line.split("\t")
        if len(f) < 4:
            continue
        try:
            lat, lon = float(f[1].lstrip("+")), float(f[2].lstrip("+"))
        except ValueError:
            continue
        if not (math.isfinite(lat) and math.isfinite(lon)):
            continue
        pop = 0
        if len(f) >= 5:
            p = f[4].lstrip("+")
            if p.isdigit() and int(p) < 2**32:
                pop = int(p)
        out.append((f[0], lat, lon, pop))
    return out


def haversine_km(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dp, dl = p2 - p1, math.radians(lon2) - math.radians(lon1)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 12742.0 * math.asin(min(math.sqrt(a), 1.0))


class Cities:
    def __init__(self, cities):
        self.cities = cities
        self.lat = np.radians(np.array([c[1] for c in cities]))
        self.lon = np.radians(np.array([c[2] for c in cities]))

    def answer(self, lat, lon, radius):
        p1, l1 = math.radians(lat), math.radians(lon)
        a = np.sin((self.lat - p1) / 2) ** 2 + math.cos(p1) * np.cos(self.lat) * np.sin((self.lon - l1) / 2) ** 2
        rough = 12742.0 * np.arcsin(np.minimum(np.sqrt(a), 1.0))
        scored = []
        borderline = False
        for k in np.nonzero(rough <= radius + 1.0)[0]:
            name, clat, clon, pop = self.cities[k]
            d = haversine_km(lat, lon, clat, clon)
            if abs(d - radius) <= TIE:
                borderline = True
            if d > radius + TIE:
                continue
            scored.append(((d + 2.0) / max(pop, 1.0) ** 0.25, "%s@%.17g,%.17g" % (name, clat, clon)))
        if not scored:
            return {"-"}
        best = min(s for s, _ in scored)
        accepted = {label for s, label in scored if s <= best * (1 + TIE)}
        if borderline:
            accepted.add("-")
            accepted |= {label for _, label in scored}
        return accepted


def city_points(cities, rng):
    pts = []
    for _ in range(2500):
        c = cities[rng.randrange(len(cities))]
        pts.append(("near", c[1] + rng.uniform(-0.5, 0.5), c[2] + rng.uniform(-0.5, 0.5)))
    for _ in range(500):
        pts.append(("random", rng.uniform(-90, 90), rng.uniform(-180, 180)))
    # Next to the one-degree cell lines the index files cities under.
    for _ in range(800):
        c = cities[rng.randrange(len(cities))]
        lat = round(c[1]) + rng.choice((-1e-7, 1e-7, 0.0))
        lon = round(c[2]) + rng.choice((-1e-7, 1e-7, 0.0))
        pts.append(("cell_edge", lat, lon))
    polar = [c for c in cities if abs(c[1]) > 60]
    for _ in range(600):
        c = polar[rng.randrange(len(polar))]
        pts.append(("high_latitude", c[1] + rng.uniform(-0.6, 0.6), c[2] + rng.uniform(-2.5, 2.5)))
    wrap = [c for c in cities if abs(c[2]) > 177]
    for _ in range(400):
        c = wrap[rng.randrange(len(wrap))]
        pts.append(("antimeridian", c[1] + rng.uniform(-0.5, 0.5), math.copysign(rng.uniform(179, 180), -c[2])))
    for lat in (-18.0, -16.5, -16.0, -15.8, 64.7, 65.0, 66.2, 67.5, 51.8, 52.9):
        for lon in (180.0, -180.0, 179.9999, -179.9999):
            pts.append(("antimeridian", lat, lon))
    out = []
    for kind, lat, lon in pts:
        lon = ((lon + 180.0) % 360.0) - 180.0 if abs(lon) > 180 else lon
        if abs(lat) <= 90:
            out.append((kind, lat, lon))
    return out


def main():
    d = Path(sys.argv[1])
    parts = sys.argv[2:] or ["countries", "cities"]
    if "countries" in parts:
        rng = random.Random(20261219)
        features = read_plain_table((d / "lead.tsv").read_text()) + read_delta_table((d / "countries.tsv").read_text())
        countries = Countries(features)
        with open(d / "country_points.tsv", "w") as out:
            for kind, lat, lon in country_points(countries, features, rng):
                out.write(f"{kind}\t{lat!r}\t{lon!r}\t{'|'.join(sorted(countries.answer(lon, lat)))}\n")
    if "cities" in parts:
        rng = random.Random(20261220)
        cities = Cities(read_cities((d / "cities.tsv").read_text()))
        with open(d / "city_points.tsv", "w") as out:
            for kind, lat, lon in city_points(cities.cities, rng):
                for radius in (40.0, 150.0):
                    accepted = "|".join(sorted(cities.answer(lat, lon, radius)))
                    out.write(f"{kind}\t{lat!r}\t{lon!r}\t{radius!r}\t{accepted}\n")


if __name__ == "__main__":
    main()
