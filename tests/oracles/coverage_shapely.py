"""Reference photo coverage with shapely.

Reads a JSON list of cases on stdin, each
  {"outline": [[x, y], ...], "footprints": [[[x, y] x4], ...], "margin": m,
   "photos": n, "pitch": deg, "pattern": text, "origin": [lat0, lon0, cos_lat0]}
and prints a list with one result per case, {"nx", "ny", "counts", "inside",
"stats": [min, mean, ge5, ge9], "bounds"}: the cell grid, every cell's count of footprints that cover its
centre (edges included), which centres lie inside the outline, and the four
statistics over the inside cells.
"""
import json
import sys

import numpy

from shapely import vectorized
from shapely.geometry import Polygon


def whole(v):
    if v != v:
        return 0
    return int(v)


def coverage(case):
    outline = case["outline"]
    n_photos = case["photos"]
    if case["pitch"] <= -80 and n_photos <= 999 and not case["pattern"].startswith("oblique"):
        cells_along = 150
    else:
        cells_along = 110 if n_photos < 2500 else 80
    margin = case["margin"]
    xs = [p[0] for p in outline]
    ys = [p[1] for p in outline]
    x_left, x_right = min(xs) - margin, max(xs) + margin
    y_bottom, y_top = min(ys) - margin, max(ys) + margin
    width, height = x_right - x_left, y_top - y_bottom
    cell = max(width, height) / cells_along
    nx = max(1, whole(width / cell))
    ny = max(1, whole(height / cell))

    centres = [(x_left + (c + 0.5) * cell, y_top - (r + 0.5) * cell)
               for r in range(ny) for c in range(nx)]
    cx = numpy.array([p[0] for p in centres])
    cy = numpy.array([p[1] for p in centres])
    counts = numpy.zeros(nx * ny, dtype=numpy.int64)
    for corners in case["footprints"]:
        shape = Polygon(corners)
        fx = [c[0] for c in corners]
        fy = [c[1] for c in corners]
        # Only centres within the footprint's box can be covered; covered means
        # inside or on the edge.
        near = numpy.nonzero((cx >= min(fx)) & (cx <= max(fx)) & (cy >= min(fy)) & (cy <= max(fy)))[0]
        if len(near):
            x, y = cx[near], cy[near]
            counts[near] += vectorized.contains(shape, x, y) | vectorized.touches(shape, x, y)
    counts = [int(c) for c in counts]
    inside = [bool(b) for b in vectorized.contains(Polygon(outline), cx, cy)]

    seen = [c for c, ok in zip(counts, inside) if ok]
    d = len(seen) if seen else 1
    stats = [min(seen) if seen else 0, sum(seen) / d,
             100 * sum(1 for c in seen if c >= 5) / d,
             100 * sum(1 for c in seen if c >= 9) / d]

    lat0, lon0, cos_lat0 = case["origin"]

    def lat(y):
        return y / 6378137 * 57.29577951308232 + lat0

    def lon(x):
        return x / (6378137 * cos_lat0) * 57.29577951308232 + lon0

    bounds = [[lat(y_top - ny * cell), lon(x_left)], [lat(y_top), lon(x_left + nx * cell)]]
    return {"nx": nx, "ny": ny, "counts": counts, "inside": inside, "stats": stats,
            "bounds": bounds}


sys.stdout.write(json.dumps([coverage(case) for case in json.load(sys.stdin)]))
