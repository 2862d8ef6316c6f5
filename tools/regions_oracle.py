#!/usr/bin/python3
"""Expected answers of the region point test, computed by Shapely on the
admin-1 outlines as GDAL reads them.

Usage: regions_oracle.py GPKG OUTDIR

GDAL's ogr2ogr converts the layer states_provinces of GPKG (the
world_map.gpkg the taxonomy's regions are built from) to GeoJSON with every
coordinate written in full; Shapely then judges, and OUTDIR receives:
  buffered.tsv    region id and buffer in km of the regions the check gives
                  a buffer (every 25th region, 10 to 60 km), so that the
                  buffer test is checked too
  points.tsv      kind, lat, lon, the ids that must hold the point and the
                  ids that may ("|"-separated, "-" for none)

A region holds a point when its MultiPolygon strictly contains it
(Shapely's `contains`: a point on a ring is not contained) or, for a
buffered region, when some polygon's exterior ring, projected on a plane in
km centred on the point (x = dlon * cos(lat) * 111.32, y = dlat * 110.574),
lies within the buffer of the point (Shapely's `distance`, 0 inside).
Where the point lies within 1e-9 of a ring (but not on it) or of the buffer
distance, both answers are accepted: GEOS and plain double arithmetic may
round such a case differently.

Region ids are the taxonomy builder's: the two-letter code (XX for none)
and the feature id.
"""
import json
import math
import random
import re
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

from shapely.geometry import Point, Polygon, shape
from shapely.prepared import prep
from shapely.strtree import STRtree

warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", message=".*STRtree.*")

TIE = 1e-9
KM_LON, KM_LAT = 111.32, 110.574


def load(gpkg):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "admin1.geojson"
        subprocess.run(["ogr2ogr", "-f", "GeoJSON", "-preserve_fid", "-lco", "COORDINATE_PRECISION=25",
                        "-lco", "SIGNIFICANT_FIGURES=17", str(out), gpkg, "states_provinces"], check=True)
        data = json.loads(out.read_text(encoding="utf-8"))
    regions = []
    for f in data["features"]:
        iso = f["properties"].get("iso_a2") or ""
        cc = iso if re.fullmatch(r"[A-Z]{2}", iso) else ""
        rid = "%s-%d" % (cc or "XX", f["id"])
        geom = shape(f["geometry"])
        regions.append({"id": rid, "geom": geom, "prep": prep(geom),
                        "polys": list(geom.geoms) if geom.geom_type == "MultiPolygon" else [geom]})
    return regions


def judge(regions, tree, index_of, buffers, lat, lon):
    must, may = [], []
    pt = Point(lon, lat)
    cos = math.cos(math.radians(lat))
    # Every region whose bounding box, widened by the largest buffer, may
    # reach the point.
    reach = max(buffers.values()) if buffers else 0
    dlat = reach / KM_LAT
    dlon = reach / (cos * KM_LON) if cos > 0 else 360
    box = Polygon.from_bounds(lon - min(dlon, 360), lat - dlat, lon + min(dlon, 360), lat + dlat) if reach else pt
    for g in tree.query(box):
        r = regions[index_of[id(g)]]
        inside = r["prep"].contains(pt)
        buf = buffers.get(r["id"], 0)
        if buf > 0:
            # A point beside a ring is within any buffer, inside or not.
            held, unsure = inside, False
            if not inside:
                ds = [Polygon([((x - lon) * cos * KM_LON, (y - lat) * KM_LAT) for x, y in p.exterior.coords])
                      .distance(Point(0, 0)) for p in r["polys"]]
                held = any(d <= buf for d in ds)
                unsure = not any(d <= buf - TIE for d in ds) and any(abs(d - buf) < TIE for d in ds)
        else:
            held = inside
            unsure = not inside and 0 < r["geom"].boundary.distance(pt) < TIE
        if unsure:
            may.append(r["id"])
        elif held:
            must.append(r["id"])
    return sorted(must), sorted(may)


def main():
    gpkg, outdir = sys.argv[1], Path(sys.argv[2])
    regions = load(gpkg)
    geoms = [r["geom"] for r in regions]
    tree = STRtree(geoms)
    index_of = {id(g): i for i, g in enumerate(geoms)}
    ids = sorted(r["id"] for r in regions)
    rng = random.Random(31)
    buffers = {rid: rng.choice([10, 25, 40, 60]) for rid in ids[::25]}

    points = []
    for _ in range(10000):
        points.append(("random", math.degrees(math.asin(rng.uniform(-1, 1))), rng.uniform(-180, 180)))
    # Vertices of exterior rings and holes lie on a ring: never contained.
    # Points a hair either side of an edge test which side is which.
    sample = rng.sample(regions, 400)
    for r in sample:
        for p in r["polys"][:2]:
            rings = [p.exterior] + list(p.interiors)[:2]
            for ring in rings:
                cs = list(ring.coords)
                for _ in range(2):
                    i = rng.randrange(len(cs) - 1)
                    (x0, y0), (x1, y1) = cs[i], cs[i + 1]
                    points.append(("ring", y0, x0))
                    nx, ny = y0 - y1, x1 - x0
                    n = math.hypot(nx, ny)
                    if n > 0:
                        for s in (1e-7, -1e-7):
                            points.append(("edge", (y0 + y1) / 2 + s * ny / n, (x0 + x1) / 2 + s * nx / n))
    # Inside holes: an interior point of the hole, and the hole's centre.
    for r in regions:
        for p in r["polys"]:
            for hole in p.interiors:
                hp = Polygon(hole)
                q = hp.representative_point()
                points.append(("hole", q.y, q.x))
    # Near and at the poles, where a degree of longitude shrinks to nothing.
    for _ in range(600):
        lat = rng.uniform(80, 90) * rng.choice([1, -1])
        points.append(("pole", lat, rng.uniform(-180, 180)))
    for lat in (90.0, -90.0, -89.999999, 89.999999):
        for lon in (-180.0, -90.0, 0.0, 45.5, 180.0):
            points.append(("pole", lat, lon))
    # At and next to the antimeridian, where longitudes are not wrapped.
    for _ in range(600):
        lon = rng.choice([180.0, -180.0, 179.9999999, -179.9999999, rng.uniform(178, 180), rng.uniform(-180, -178)])
        points.append(("antimeridian", rng.uniform(-80, 80), lon))
    # Around the buffered regions, out to their buffer and beyond.
    by_id = {r["id"]: r for r in regions}
    for rid, km in buffers.items():
        minx, miny, maxx, maxy = by_id[rid]["geom"].bounds
        for _ in range(6):
            lat = rng.uniform(miny - 2 * km / KM_LAT, maxy + 2 * km / KM_LAT)
            lat = max(-90.0, min(90.0, lat))
            w = 2 * km / (max(math.cos(math.radians(lat)), 0.05) * KM_LON)
            points.append(("buffer", lat, rng.uniform(minx - w, maxx + w)))

    outdir.mkdir(parents=True, exist_ok=True)
    with open(outdir / "buffered.tsv", "w", encoding="utf-8") as f:
        for rid, km in sorted(buffers.items()):
            f.write("%s\t%d\n" % (rid, km))
    with open(outdir / "points.tsv", "w", encoding="utf-8") as f:
        for kind, lat, lon in points:
            must, may = judge(regions, tree, index_of, buffers, lat, lon)
            f.write("%s\t%.17g\t%.17g\t%s\t%s\n" % (kind, lat, lon, "|".join(must) or "-", "|".join(may) or "-"))


if __name__ == "__main__":
    main()
