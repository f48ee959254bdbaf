"""Coverage of a nadir area grid, checked with shapely.

Reads a JSON list of cases (outline, photo centres with yaw, footprint size,
overlaps, spacings, margin, course) on stdin and prints, per case, the least
number of photo footprints over any sample point inside the outline (points
within half a grid cell of the border excepted), the number required by the
overlaps, the photos outside the grown convex hull, and the outline's width
across the chosen course against its true minimum width (rotating calipers).
"""
import json
import math
import sys

import numpy as np
from shapely import vectorized
from shapely.geometry import MultiPoint, Point, Polygon


def width_across(points, course):
    a = math.radians(course)
    values = [x * math.cos(a) - y * math.sin(a) for x, y in points]
    return max(values) - min(values)


def min_width(hull):
    pts = list(hull.exterior.coords)[:-1]
    best = math.inf
    for i in range(len(pts)):
        (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % len(pts)]
        length = math.hypot(x1 - x0, y1 - y0)
        if length == 0:
            continue
        far = max(abs((x1 - x0) * (y0 - y) - (x0 - x) * (y1 - y0)) / length for x, y in pts)
        best = min(best, far)
    return best


def check(case):
    outline = Polygon(case["outline"])
    photos = case["photos"]
    cell = max(case["line_spacing"], case["photo_spacing"])
    step = min(case["line_spacing"], case["photo_spacing"]) / 2
    minx, miny, maxx, maxy = outline.bounds
    xs, ys = np.meshgrid(np.arange(minx, maxx, step), np.arange(miny, maxy, step))
    xs, ys = xs.ravel(), ys.ravel()
    # Half a cell of border band: tight enough to see a missing edge line or
    # a missing run-in.
    inner = outline.buffer(-cell * 0.5)
    keep = vectorized.contains(inner, xs, ys) if not inner.is_empty else np.zeros(xs.shape, bool)
    xs, ys = xs[keep], ys[keep]
    counts = np.zeros(xs.shape, int)
    half_across, half_along = case["across"] / 2 + 1e-9, case["along"] / 2 + 1e-9
    for x, y, yaw in photos:
        # The photo's rectangle in its own frame: forward along the yaw, right across it.
        s, c = math.sin(math.radians(yaw)), math.cos(math.radians(yaw))
        dx, dy = xs - x, ys - y
        counts += (np.abs(dx * s + dy * c) <= half_along) & (np.abs(dx * c - dy * s) <= half_across)
    if len(xs) == 0:
        counts = np.array([0])

    required = math.floor(1 / (1 - case["front"] / 100) + 1e-9) * math.floor(1 / (1 - case["side"] / 100) + 1e-9)
    hull = MultiPoint(case["outline"]).convex_hull
    grown = hull.buffer(case["margin"] + case["line_spacing"] + case["photo_spacing"])
    outside = sum(1 for x, y, _ in photos if not grown.covers(Point(x, y)))
    diameter = max(math.dist(p, q) for p in case["outline"] for q in case["outline"])
    return {
        "samples": int(len(xs)),
        "min_cover": int(counts.min()),
        "required": required,
        "outside": outside,
        "width_at_course": width_across(case["outline"], case["course"]),
        "true_min_width": min_width(hull),
        "diameter": diameter,
    }


json.dump([check(c) for c in json.load(sys.stdin)], sys.stdout)
