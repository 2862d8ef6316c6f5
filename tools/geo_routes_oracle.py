#!/usr/bin/python3
"""Judges the replies of the geography routes with GDAL and Shapely.

Usage: geo_routes_oracle.py DIR WORLD_ATLAS_TGZ ISO_COUNTRIES_TGZ

DIR holds what the test fetched from the program:
  countries.json     the reply of GET /geo/countries
  outlines.geojson   the body of GET /geo/outlines
  land.geojson       the body of GET /geo/land

The sources are read from the npm tarballs the geography tables are built
from: GDAL's TopoJSON driver converts world-atlas' countries-10m.json,
countries-110m.json and land-110m.json to GeoJSON, and the two-letter codes
of the 1:10m features come from i18n-iso-countries' numeric code list.

Checks:
  - ogrinfo reads each served GeoJSON whole, with the feature count of its
    source;
  - every country point of /geo/countries lies inside the 1:10m outline of
    its own country (Shapely, strict containment); the five island states
    and territories the index draws as rectangles (too small for the
    simplified outlines, or filed under France) are judged against those
    rectangles; codes the source has no outline for are counted and skipped;
  - France's point lies in metropolitan France.
Prints what failed and exits 1 on any failure.
"""
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile

from shapely.geometry import Point, box, shape
from shapely.ops import unary_union


# The rectangles the country index leads with: (min lon, min lat, max lon, max lat).
RECTANGLES = {
    "RE": (55.2, -21.4, 55.85, -20.85), "YT": (45.0, -13.0, 45.3, -12.6), "KM": (43.2, -12.4, 44.6, -11.35),
    "MU": (57.25, -20.6, 57.8, -19.95), "SC": (55.15, -4.85, 55.85, -4.3),
}


def feature_count(path, layer=None):
    args = ["ogrinfo", "-ro", "-so"] + ([path, layer] if layer else ["-al", path])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    counts = [int(m) for m in re.findall(r"Feature Count: (\d+)", out)]
    if len(counts) != 1:
        raise SystemExit("ogrinfo found %d layers in %s" % (len(counts), path))
    return counts[0]


def to_geojson(src, layer, dst):
    subprocess.run(["ogr2ogr", "-f", "GeoJSON", dst, src, layer], check=True, capture_output=True)
    return json.load(open(dst, encoding="utf-8"))


def main():
    out_dir, atlas_tgz, iso_tgz = sys.argv[1:4]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        with tarfile.open(atlas_tgz) as t:
            for name in ("countries-10m.json", "countries-110m.json", "land-110m.json"):
                t.extract("package/" + name, tmp)
        with tarfile.open(iso_tgz) as t:
            t.extract("package/codes.json", tmp)
        src = os.path.join(tmp, "package")

        for served, source, layer in (("outlines.geojson", "countries-110m.json", "countries"),
                                      ("land.geojson", "land-110m.json", "land")):
            got, want = feature_count(os.path.join(out_dir, served)), feature_count(os.path.join(src, source), layer)
            if got != want:
                failures.append("%s: ogrinfo counts %d features, its source %d" % (served, got, want))

        numeric = {c[2]: c[0] for c in json.load(open(os.path.join(src, "codes.json"), encoding="utf-8"))}
        world = to_geojson(os.path.join(src, "countries-10m.json"), "countries", os.path.join(tmp, "c10m.geojson"))
        parts = {}
        for f in world["features"]:
            code = numeric.get(str(f["properties"].get("id") or f.get("id") or ""))
            if code and f["geometry"]:
                parts.setdefault(code, []).append(shape(f["geometry"]).buffer(0))
        outline = {code: unary_union(geoms) for code, geoms in parts.items()}

    reply = json.load(open(os.path.join(out_dir, "countries.json"), encoding="utf-8"))["countries"]
    judged = skipped = 0
    for c in reply:
        if "lat" not in c:
            continue
        poly = box(*RECTANGLES[c["code"]]) if c["code"] in RECTANGLES else outline.get(c["code"])
        if poly is None:
            skipped += 1
            continue
        judged += 1
        if not poly.contains(Point(c["lon"], c["lat"])):
            failures.append("%s (%s): point %.4f,%.4f lies outside its country (%.4f deg away)"
                            % (c["name"], c["code"], c["lat"], c["lon"], poly.distance(Point(c["lon"], c["lat"]))))
        if c["code"] == "FR" and not (41.0 < c["lat"] < 51.5 and -5.5 < c["lon"] < 10.0):
            failures.append("France's point %.4f,%.4f is not in metropolitan France" % (c["lat"], c["lon"]))
    print("[geo-routes-oracle] %d country points judged, %d without a source outline" % (judged, skipped))
    if judged < 200:
        failures.append("only %d country points could be judged" % judged)
    for f in failures:
        print("[geo-routes-oracle] " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
