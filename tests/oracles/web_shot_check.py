#!/usr/bin/env python3
"""Independent checks for the page's video shot tests, on WGS84 by PROJ geod.
Reads one JSON request on stdin:
  {"op": "inv", "pairs": [[lat1, lon1, lat2, lon2], ...]}
      -> {"az": [forward azimuth deg, ...], "dist": [metres, ...]}
  {"op": "nearest", "points": [[lat, lon], ...], "track": [[lat, lon], ...]}
      -> {"dist": [metres from each point to its nearest track sample, ...]}
"""
import json
import subprocess
import sys


def inverse(pairs):
    if not pairs:
        return [], []
    text = "".join(f"{a} {b} {c} {d}\n" for a, b, c, d in pairs)
    out = subprocess.run(["geod", "-I", "+ellps=WGS84", "-f", "%.6f"], input=text,
                         capture_output=True, text=True, check=True).stdout.split("\n")
    az, dist = [], []
    for line in out:
        if not line.strip():
            continue
        a1, _a2, d = line.split()
        az.append(float(a1) % 360.0)
        dist.append(float(d))
    return az, dist


def main():
    req = json.load(sys.stdin)
    if req["op"] == "inv":
        az, dist = inverse(req["pairs"])
        print(json.dumps({"az": az, "dist": dist}))
    elif req["op"] == "nearest":
        track = req["track"]
        best = []
        for lat, lon in req["points"]:
            _az, dist = inverse([[lat, lon, t[0], t[1]] for t in track])
            best.append(min(dist))
        print(json.dumps({"dist": best}))
    else:
        raise SystemExit(f"unknown op {req['op']}")


if __name__ == "__main__":
    main()
