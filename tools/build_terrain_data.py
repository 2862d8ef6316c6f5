#!/usr/bin/env python3
"""Builds the six data sets the relief layers compile in.

  ne_10m_land.geojson        land polygons, Natural Earth 1:10m (world-atlas
                             land-10m.json, TopoJSON)
  ne_10m_admin_0_boundary_lines_land.geojson
                             the arcs of countries-10m.json that two countries
                             share, as international boundaries
  ne_10m_lakes.geojson       Natural Earth 1:50m lakes (Marble's PN2 copy),
                             featurecla "Lake", ne_id our own: the polygon
                             number of the PN2 file
  lake_levels.json           water levels of the lakes known to lie below or
                             well above the surrounding relief, keyed by the
                             ids this copy gives them
  ne_10m_playas.geojson      Natural Earth 1:50m playas
  ice.geojson                the 1:50m glaciated areas of Greenland and
                             Antarctica plus the Antarctic ice shelves

The file names are those the build expects; the water and ice layers are
1:50m, since that is the scale Debian ships.

PN2 (Marble's packed polygon files), big-endian:
  header   u8 version, u32 ring count, u8 has-colour flag
  ring     u8 kind (2 outer, 3 inner of the outer before it), u32 polygon
           number, u32 anchor count [, u8 colour]
  anchor   i16 lat, i16 lon, u16 n, then n × (i8 dlat, i8 dlon) relative to
           the anchor; units of 1/120 degree
  kind 4   a multi-part polygon: u32 polygon number, u8 part count, then the
           parts as rings
"""
import argparse
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_geo_tables as geo  # noqa: E402

UNITS_PER_DEGREE = 120.0

# Lakes whose water level the relief flattens to, found in our copy by a
# point on the water.
LEVELS = [
    ("Dead Sea", 35.50, 31.50, -409.0),
    ("Sea of Galilee", 35.59, 32.82, -210.0),
    ("Eğirdir", 30.85, 38.00, 916.0),
]

GREENLAND = (-75.0, 59.0, -10.0, 84.0)  # lon0, lat0, lon1, lat1


class Pn2Error(ValueError):
    pass


def read_pn2(path):
    """The polygons of a PN2 file: a list of (number, [outer, holes...]),
    rings as [[lon, lat], ...] in degrees."""
    b = open(path, "rb").read()
    if len(b) < 6:
        raise Pn2Error("%s: too short" % path)
    version, total, has_colour = b[0], struct.unpack(">I", b[1:5])[0], b[5]
    if version != 2:
        raise Pn2Error("%s: version %d" % (path, version))
    o = 6

    def need(n):
        if o + n > len(b):
            raise Pn2Error("%s: truncated at %d" % (path, o))

    def ring():
        nonlocal o
        need(9)
        kind = b[o]
        number, anchors = struct.unpack(">II", b[o + 1:o + 9])
        o += 9 + (1 if has_colour else 0)
        pts = []
        for _ in range(anchors):
            need(6)
            lat, lon, n = struct.unpack(">hhH", b[o:o + 6])
            o += 6
            pts.append((lat, lon))
            need(2 * n)
            for k in range(n):
                dlat, dlon = struct.unpack(">bb", b[o + 2 * k:o + 2 * k + 2])
                pts.append((lat + dlat, lon + dlon))
            o += 2 * n
        coords = [[round(lon / UNITS_PER_DEGREE, 6), round(lat / UNITS_PER_DEGREE, 6)] for lat, lon in pts]
        if coords and coords[0] != coords[-1]:
            coords.append(coords[0])
        return kind, number, coords

    polygons = []  # (number, [[outer, hole...], ...])
    rings = 0

    def add(kind, number, coords, parts):
        if kind == 2:
            parts.append([coords])
        elif kind == 3:
            if not parts:
                raise Pn2Error("%s: a hole before any outer ring" % path)
            parts[-1].append(coords)
        else:
            raise Pn2Error("%s: ring kind %d" % (path, kind))

    while o < len(b):
        kind = b[o]
        if kind == 4:
            need(6)
            number = struct.unpack(">I", b[o + 1:o + 5])[0]
            count = b[o + 5]
            o += 6
            parts = []
            for _ in range(count):
                k, _, coords = ring()
                add(k, number, coords, parts)
                rings += 1
            polygons.append((number, parts))
        else:
            k, number, coords = ring()
            rings += 1
            if k == 3:
                # A hole of the polygon just before it.
                if not polygons:
                    raise Pn2Error("%s: a hole before any outer ring" % path)
                polygons[-1][1][-1].append(coords)
            else:
                parts = []
                add(k, number, coords, parts)
                polygons.append((number, parts))
    if rings != total:
        raise Pn2Error("%s: %d rings read, header says %d" % (path, rings, total))
    return polygons


def geometry(parts):
    if len(parts) == 1:
        return {"type": "Polygon", "coordinates": parts[0]}
    return {"type": "MultiPolygon", "coordinates": parts}


def feature(props, parts):
    return {"type": "Feature", "properties": props, "geometry": geometry(parts)}


def inside(ring, lon, lat):
    """Even-odd containment of a point in one ring."""
    c = False
    n = len(ring)
    for i in range(n):
        x1, y1 = ring[i]
        x2, y2 = ring[(i + 1) % n]
        if (y1 > lat) != (y2 > lat) and lon < (x2 - x1) * (lat - y1) / (y2 - y1) + x1:
            c = not c
    return c


def on_water(parts, lon, lat):
    for poly in parts:
        if inside(poly[0], lon, lat) and not any(inside(h, lon, lat) for h in poly[1:]):
            return True
    return False


def bbox(parts):
    xs = [p[0] for poly in parts for r in poly for p in r]
    ys = [p[1] for poly in parts for r in poly for p in r]
    return min(xs), min(ys), max(xs), max(ys)


def build_lakes(path):
    lakes = read_pn2(path)
    features = [feature({"featurecla": "Lake", "ne_id": number, "name": ""}, parts) for number, parts in lakes]
    levels = []
    for name, lon, lat, level in LEVELS:
        hits = [number for number, parts in lakes if on_water(parts, lon, lat)]
        if len(hits) == 1:
            levels.append({"id": hits[0], "level": level, "name": name})
            for f in features:
                if f["properties"]["ne_id"] == hits[0]:
                    f["properties"]["name"] = name
            print("[terrain-data] %s is lake %d" % (name, hits[0]), file=sys.stderr)
        else:
            print("[terrain-data] %s is not in this copy" % name, file=sys.stderr)
    return geo.dump_collection(features), json.dumps(levels, ensure_ascii=False, indent=1) + "\n", len(features)


def build_playas(path):
    features = [feature({"name": ""}, parts) for _, parts in read_pn2(path)]
    return geo.dump_collection(features), len(features)


def build_ice(glaciated, shelves):
    features = []
    for _, parts in read_pn2(glaciated):
        x0, y0, x1, y1 = bbox(parts)
        if y1 < -60:
            name = "Antarctic Ice Sheet"
        elif x0 >= GREENLAND[0] and y0 >= GREENLAND[1] and x1 <= GREENLAND[2] and y1 <= GREENLAND[3]:
            name = "Greenland Ice Sheet"
        else:
            continue
        features.append(feature({"name": name}, parts))
    for _, parts in read_pn2(shelves):
        features.append(feature({"name": "Antarctic ice shelf"}, parts))
    return geo.dump_collection(features), len(features)


def build_boundaries(topo_path):
    """The arcs two countries share, one LineString each."""
    topo = json.load(open(topo_path, encoding="utf-8"))
    arcs = geo.decode_arcs(topo, tol=0)
    users = {}
    for gi, g in enumerate(topo["objects"]["countries"]["geometries"]):
        polys = [g["arcs"]] if g["type"] == "Polygon" else g["arcs"] if g["type"] == "MultiPolygon" else []
        for poly in polys:
            for refs in poly:
                for r in refs:
                    users.setdefault(r if r >= 0 else ~r, set()).add(gi)
    features = []
    for a in sorted(users):
        if len(users[a]) < 2 or len(arcs[a]) < 2:
            continue
        line = [[round(x, 6), round(y, 6)] for x, y in arcs[a]]
        features.append({"type": "Feature", "properties": {"FEATURECLA": "International boundary (verify)"},
                         "geometry": {"type": "LineString", "coordinates": line}})
    return geo.dump_collection(features), len(features)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--land-10m", required=True)
    ap.add_argument("--countries-10m", required=True)
    ap.add_argument("--lakes", required=True)
    ap.add_argument("--playas", required=True)
    ap.add_argument("--glaciated", required=True)
    ap.add_argument("--ice-shelves", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    lakes, levels, _ = build_lakes(a.lakes)
    outputs = {
        "ne_10m_land.geojson": geo.build_land_geojson(a.land_10m)[0],
        "ne_10m_admin_0_boundary_lines_land.geojson": build_boundaries(a.countries_10m)[0],
        "ne_10m_lakes.geojson": lakes,
        "lake_levels.json": levels,
        "ne_10m_playas.geojson": build_playas(a.playas)[0],
        "ice.geojson": build_ice(a.glaciated, a.ice_shelves)[0],
    }
    for fname, text in outputs.items():
        tmp = os.path.join(a.out, fname + ".part")
        with open(tmp, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        os.replace(tmp, os.path.join(a.out, fname))
        print("[terrain-data] %s: %d bytes" % (fname, len(text.encode())), file=sys.stderr)


if __name__ == "__main__":
    main()
