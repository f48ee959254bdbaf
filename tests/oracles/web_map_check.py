#!/usr/bin/env python3
"""Independent checks for the page's map tests. Reads one JSON request on stdin:
  {"op": "zip", "path": p}            -> {"bad": testzip(), "names": [...], "kmz_ok": [...]}
  {"op": "geod", "pairs": [[lat1, lon1, lat2, lon2], ...]}
                                      -> {"dist": [metres on WGS84 by PROJ geod, ...]}
  {"op": "area", "ring": [[lat, lon], ...]}
                                      -> {"m2": shapely area in a local equal-area projection}
"""
import io
import json
import subprocess
import sys
import zipfile

from shapely.geometry import Polygon


def zip_check(path):
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        names = z.namelist()
        kmz_ok = []
        for n in names:
            if n.endswith(".kmz"):
                with zipfile.ZipFile(io.BytesIO(z.read(n))) as k:
                    kmz_ok.append(k.testzip() is None and "wpmz/waylines.wpml" in k.namelist())
    return {"bad": bad, "names": names, "kmz_ok": kmz_ok}


def geod(pairs):
    text = "".join(f"{a} {b} {c} {d}\n" for a, b, c, d in pairs)
    out = subprocess.run(["geod", "+ellps=WGS84", "-I", "-f", "%.6f", "+units=m"],
                         input=text, capture_output=True, text=True, check=True).stdout
    return {"dist": [float(line.split()[2]) for line in out.strip().splitlines()]}


def area(ring):
    lat0 = sum(p[0] for p in ring) / len(ring)
    lon0 = sum(p[1] for p in ring) / len(ring)
    text = "".join(f"{lon} {lat}\n" for lat, lon in ring)
    out = subprocess.run(["cs2cs", "-f", "%.4f", "+proj=longlat", "+ellps=WGS84", "+to",
                          f"+proj=laea +lat_0={lat0} +lon_0={lon0} +ellps=WGS84 +units=m"],
                         input=text, capture_output=True, text=True, check=True).stdout
    xy = [tuple(map(float, line.split()[:2])) for line in out.strip().splitlines()]
    return {"m2": Polygon(xy).area}


def main():
    req = json.load(sys.stdin)
    op = req["op"]
    if op == "zip":
        res = zip_check(req["path"])
    elif op == "geod":
        res = geod(req["pairs"])
    elif op == "area":
        res = area(req["ring"])
    else:
        raise SystemExit(f"unknown op {op}")
    json.dump(res, sys.stdout)


main()
