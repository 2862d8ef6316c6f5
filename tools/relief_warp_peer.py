#!/usr/bin/python3
"""The peer of the relief tile bench: GDAL resampling the relief grids of
the same tiles in one process. For each zoom it first warps ETOPO5 to that
zoom's Web Mercator raster (not timed, as the pack holds it), then times
gdal.Warp of every listed tile's 145 x 145 longitude/latitude grid
(bilinear) from it, the way a relief tile samples its Mercator source.

  relief_warp_peer.py TILES_FILE      (lines "z x y"; prints "seconds N")
"""
import importlib.machinery
import importlib.util
import os
import sys
import time

from osgeo import gdal

gdal.UseExceptions()
gdal.PushErrorHandler("CPLQuietErrorHandler")  # lat beyond Mercator: no data, said once per pixel
here = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("build_terrain_pack", os.path.join(here, "build_terrain_pack"))
spec = importlib.util.spec_from_loader("build_terrain_pack", loader)
btp = importlib.util.module_from_spec(spec)
loader.exec_module(btp)

tiles = [tuple(int(v) for v in line.split()) for line in open(sys.argv[1]) if line.strip()]
src = btp.source_grid(btp.SOURCE)
mercator = {}
for z in sorted({t[0] for t in tiles}):
    n = 1 << z
    mercator[z] = gdal.Warp("", src, format="MEM", dstSRS="EPSG:3857",
                            outputBounds=(-btp.HALF, -btp.HALF, btp.HALF, btp.HALF), width=n * btp.TILE,
                            height=n * btp.TILE, resampleAlg="bilinear", outputType=gdal.GDT_Float32,
                            errorThreshold=0, warpOptions=btp.POINT_SAMPLES)
t0 = time.perf_counter()
for z, x, y in tiles:
    span = 180.0 / (1 << z)
    s = span / 128.0
    lon0, lat0 = x * span - 180.0, 90.0 - y * span
    out = gdal.Warp("", mercator[z], format="MEM", dstSRS="EPSG:4326",
                    outputBounds=(lon0 - 8.5 * s, lat0 - 136.5 * s, lon0 + 136.5 * s, lat0 + 8.5 * s),
                    width=145, height=145, resampleAlg="bilinear", outputType=gdal.GDT_Float32)
    out.GetRasterBand(1).ReadAsArray()
print("%.6f %d" % (time.perf_counter() - t0, len(tiles)))
