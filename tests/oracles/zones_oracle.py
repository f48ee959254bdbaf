"""Independent reference for the detail-zone and gap-check routes.

stdin: one JSON object with "mode":
  "group":  {"centres": [[x, y, building], ...]} -> {"groups": [[i, ...], ...]} by brute force
            over all pairs (same kind, centres under 40 m apart), ordered by first member.
  "osm":    {"corners": [[lat, lon], ...], "answer": <Overpass answer>} -> the zone reply, with
            hull areas from shapely and groups by brute force.
  "gaps":   {"ring": [[x, y], ...], "footprints": [[[x, y] * 4], ...], "min_images": n}
            -> grid size, counts from shapely's covers(), inside cells from contains(), gap
            components from scipy.ndimage.label and the kept zones (name, area_m2).
"""
import json
import math
import re
import sys

import numpy as np
from scipy import ndimage
from shapely.geometry import MultiPoint, Point, Polygon
from shapely.prepared import prep

R = 6378137.0
D2R = math.pi / 180


def groups_of(centres, kinds):
    n = len(centres)
    label = list(range(n))

    def root(i):
        while label[i] != i:
            i = label[i]
        return i

    for i in range(n):
        for j in range(i + 1, n):
            if kinds[i] == kinds[j] and math.dist(centres[i], centres[j]) < 40.0:
                a, b = root(i), root(j)
                if a != b:
                    label[max(a, b)] = min(a, b)
    out = {}
    for i in range(n):
        out.setdefault(root(i), []).append(i)
    return sorted(out.values(), key=lambda g: g[0])


def number(v):
    if isinstance(v, bool):
        return 1.0 if v else 0.0
    if isinstance(v, (int, float)):
        return float(v)
    return None


def height_of(tags):
    def as_number(text):
        if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", text):
            return 0.0
        v = float(text)
        return v if math.isfinite(v) else 0.0

    h = tags.get("height")
    if isinstance(h, str) and h != "":
        words = h.split()
        return as_number(words[0]) if words else 0.0
    lv = tags.get("building:levels")
    if isinstance(lv, str):
        return as_number(lv.strip()) * 3
    return 0.0


def osm(req):
    corners = req["corners"]
    lat0 = math.fsum(c[0] for c in corners) / len(corners)
    lon0 = math.fsum(c[1] for c in corners) / len(corners)
    c0 = math.cos(lat0 * D2R)

    def local(lat, lon):
        return ((lon - lon0) * D2R * R * c0, (lat - lat0) * D2R * R)

    outline = Polygon([local(*c) for c in corners])
    feats = []
    answer = req["answer"]
    elements = answer.get("elements") if isinstance(answer, dict) else None
    for el in elements if isinstance(elements, list) else []:
        geom = el.get("geometry") if isinstance(el, dict) else None
        if not isinstance(geom, list) or len(geom) < 3:
            continue
        pts = []
        for g in geom:
            g = g if isinstance(g, dict) else {}
            lat = number(g.get("lat")) or 0.0
            lon = number(g.get("lon")) or 0.0
            pts.append(local(lat, lon))
        cx = math.fsum(p[0] for p in pts) / len(pts)
        cy = math.fsum(p[1] for p in pts) / len(pts)
        if not outline.contains(Point(cx, cy)):
            continue
        tags = el.get("tags")
        tags = tags if isinstance(tags, dict) else {}
        feats.append({"pts": pts, "c": (cx, cy), "b": "building" in tags, "h": height_of(tags)})
    zones = []
    tallest = 0.0
    for g in groups_of([f["c"] for f in feats], [f["b"] for f in feats]):
        pts = [p for i in g for p in feats[i]["pts"]]
        hull = MultiPoint(pts).convex_hull
        if hull.geom_type != "Polygon" or hull.area < 250:
            continue
        b = feats[g[0]]["b"]
        h = max(feats[i]["h"] for i in g)
        if b:
            tallest = max(tallest, h)
        ring = list(hull.exterior.coords)[:-1]
        mx = math.fsum(p[0] for p in ring) / len(ring)
        my = math.fsum(p[1] for p in ring) / len(ring)
        poly = []
        for x, y in ring:
            d = math.hypot(x - mx, y - my) or 1.0
            px, py = x + (x - mx) / d * 10, y + (y - my) / d * 10
            poly.append([round(lat0 + py / R / D2R, 7), round(lon0 + px / (R * c0) / D2R, 7)])
        zones.append({"name": "%s (%d)" % ("Buildings" if b else "Trees", len(g)),
                      "kind": "building" if b else "veg", "area_m2": round(hull.area),
                      "polygon": poly, "height": h})
    zones.sort(key=lambda z: -z["area_m2"])
    return {"zones": zones[:10], "features": len(feats), "tallest": tallest}


def gaps(req):
    ring = req["ring"]
    xs = [p[0] for p in ring]
    ys = [p[1] for p in ring]
    w, h = max(xs) - min(xs), max(ys) - min(ys)
    W = max(1.5, max(w, h) / 200)
    nx, ny = int(w / W) + 1, int(h / W) + 1
    x0, y1 = min(xs), max(ys)
    cx = x0 + (np.arange(nx) + 0.5) * W
    cy = y1 - (np.arange(ny) + 0.5) * W
    counts = np.zeros((ny, nx), dtype=int)
    for fp in req["footprints"]:
        poly = Polygon(fp)
        p = prep(poly)
        bx0, by0, bx1, by1 = poly.bounds
        cols = np.nonzero((cx >= bx0 - W) & (cx <= bx1 + W))[0]
        rows = np.nonzero((cy >= by0 - W) & (cy <= by1 + W))[0]
        for r in rows:
            for c in cols:
                if p.covers(Point(cx[c], cy[r])):
                    counts[r, c] += 1
    outline = prep(Polygon(ring))
    inside = np.array([[outline.contains(Point(cx[c], cy[r])) for c in range(nx)] for r in range(ny)],
                      dtype=bool)
    gap = inside & (counts < req["min_images"])
    labels, n = ndimage.label(gap)
    sizes = ndimage.sum(gap, labels, index=range(1, n + 1)) if n else []
    zones = []
    for size in sizes:
        area = int(size) * W * W
        if area >= 120:
            zones.append({"name": "Gap %d" % (len(zones) + 1), "area_m2": round(area)})
    zones.sort(key=lambda z: -z["area_m2"])
    n_inside = int(inside.sum())
    covered = int((inside & (counts >= req["min_images"])).sum())
    return {"nx": nx, "ny": ny, "cell": W, "counts": counts.flatten().tolist(),
            "covered_pct": 100 * covered / (n_inside or 1), "zones": zones[:12],
            "components": sorted(int(s) for s in sizes)}


def main():
    req = json.load(sys.stdin)
    mode = req["mode"]
    if mode == "group":
        out = {"groups": groups_of([c[:2] for c in req["centres"]], [c[2] for c in req["centres"]])}
    elif mode == "osm":
        out = osm(req)
    else:
        out = gaps(req)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
