#!/usr/bin/python3
"""Reference values for the relief's checks, from other people's code:

  mercator Z LON LAT [Z LON LAT ...]
      pixel positions in the 256*2^Z Web Mercator world from pyproj's
      EPSG:4326 -> EPSG:3857 transform: "px py" per triple
  terrarium DIR
      writes palette, RGB and RGBA tiles and a grey one with Pillow into DIR,
      then for every PNG there prints "name x y height" for a few pixels by
      the Terrarium formula on Pillow's decoding (R*256 + G + B/256 - 32768),
      or "name grey" for a grey image
  warp RAW W H METHOD PX PY [PX PY ...]
      the W x H float32 grid in RAW (rows from the top) sampled by GDAL's
      warper (METHOD bilinear or cubic) at pixel positions PX PY (pixel
      edges at integers): one value per line
  borders GEOJSON LON0 LAT0 PPD STEP
      distances by shapely from the raster pixels (every STEP-th row and
      column of 256, pixel (c, r) at grid point c, r with x = (lon - LON0) *
      PPD, y = (LAT0 - lat) * PPD) to the international boundary lines:
      "r c distance" per pixel within 12 pixels of a line
  lakes GEOJSON LON0 LAT0 PPD STEP
      the same pixels against the lake polygons: "r c inside distance" for
      those within 12 pixels of a shore
"""
import os
import sys

import numpy as np


def mercator(args):
    from pyproj import Transformer
    t = Transformer.from_crs("EPSG:4326", "EPSG:3857", always_xy=True)
    half = 20037508.342789244
    for i in range(0, len(args), 3):
        z, lon, lat = int(args[i]), float(args[i + 1]), float(args[i + 2])
        x, y = t.transform(lon, lat)
        world = 256.0 * (1 << z)
        print("%.17g %.17g" % ((x + half) / (2 * half) * world, (half - y) / (2 * half) * world))


def terrarium(d):
    from PIL import Image
    rng = np.random.default_rng(7)
    rgb = rng.integers(0, 256, (256, 256, 3), dtype=np.uint8)
    rgb[..., 0] = np.clip(rgb[..., 0], 100, 160)  # heights of this world
    Image.fromarray(rgb, "RGB").save(os.path.join(d, "rgb.png"))
    rgba = np.dstack([rgb, rng.integers(0, 256, (256, 256), dtype=np.uint8)])
    Image.fromarray(rgba, "RGBA").save(os.path.join(d, "rgba.png"))
    pal = Image.fromarray(rgb[:, :, :], "RGB").quantize(colors=200)
    pal.save(os.path.join(d, "palette.png"))
    Image.fromarray(rgb[..., 1], "L").save(os.path.join(d, "grey.png"))
    for name in sorted(os.listdir(d)):
        if not name.endswith(".png"):
            continue
        im = Image.open(os.path.join(d, name))
        if im.mode in ("L", "I", "I;16", "LA"):
            print("%s grey" % name)
            continue
        a = np.asarray(im.convert("RGB")).astype(np.float64)
        for x, y in ((0, 0), (255, 255), (17, 200), (128, 3), (99, 99)):
            r, g, b = a[y, x]
            print("%s %d %d %.9g" % (name, x, y, r * 256 + g + b / 256 - 32768))


def warp(raw, w, h, method, pts):
    from osgeo import gdal
    gdal.UseExceptions()
    grid = np.fromfile(raw, dtype=np.float32).reshape(h, w)
    src = gdal.GetDriverByName("MEM").Create("", w, h, 1, gdal.GDT_Float32)
    src.SetGeoTransform((0.0, 1.0, 0.0, 0.0, 0.0, -1.0))
    src.SetProjection("EPSG:3857")
    src.GetRasterBand(1).WriteArray(grid)
    for i in range(0, len(pts), 2):
        px, py = float(pts[i]), float(pts[i + 1])
        out = gdal.Warp("", src, format="MEM", outputBounds=(px - 0.5, -py - 0.5, px + 0.5, -py + 0.5), width=1,
                        height=1, resampleAlg=method, outputType=gdal.GDT_Float64, errorThreshold=0,
                        warpOptions=["XSCALE=1", "YSCALE=1"])
        print("%.17g" % out.GetRasterBand(1).ReadAsArray()[0, 0])


def projected(path, lon0, lat0, ppd, kinds):
    import json
    from shapely.geometry import shape
    from shapely.ops import transform
    box_lon1, box_lat1 = lon0 + 270 / ppd, lat0 - 270 / ppd
    out = []
    for f in json.load(open(path, encoding="utf-8"))["features"]:
        g = f.get("geometry") or {}
        if g.get("type") not in kinds:
            continue
        geom = shape(g)
        x0, y0, x1, y1 = geom.bounds
        if x1 < lon0 - 14 / ppd or x0 > box_lon1 or y1 < box_lat1 or y0 > lat0 + 14 / ppd:
            continue
        out.append((f.get("properties") or {}, transform(lambda x, y: ((x - lon0) * ppd, (lat0 - y) * ppd), geom)))
    return out


def pixels(step):
    from shapely.geometry import Point
    for r in range(0, 256, step):
        for c in range(0, 256, step):
            yield r, c, Point(c, r)


def borders(path, lon0, lat0, ppd, step):
    from shapely.ops import unary_union
    lines = [g for p, g in projected(path, lon0, lat0, ppd, ("LineString", "MultiLineString"))
             if str(p.get("FEATURECLA", "")).startswith("International")]
    if not lines:
        return
    u = unary_union(lines)
    for r, c, pt in pixels(step):
        d = pt.distance(u)
        if d < 12:
            print("%d %d %.9g" % (r, c, d))


def lakes(path, lon0, lat0, ppd, step):
    from shapely.ops import unary_union
    polys = [g for _, g in projected(path, lon0, lat0, ppd, ("Polygon", "MultiPolygon"))]
    if not polys:
        return
    u = unary_union(polys)
    edge = u.boundary
    for r, c, pt in pixels(step):
        d = pt.distance(edge)
        if d < 12:
            print("%d %d %d %.9g" % (r, c, 1 if u.contains(pt) else 0, d))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "mercator":
        mercator(sys.argv[2:])
    elif cmd == "terrarium":
        terrarium(sys.argv[2])
    elif cmd == "warp":
        warp(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6:])
    elif cmd in ("borders", "lakes"):
        fn = borders if cmd == "borders" else lakes
        fn(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))
    else:
        sys.exit("unknown command " + cmd)
