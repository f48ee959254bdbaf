"""Whether lat/lon outlines cross themselves, and how wide they are, with shapely.

stdin: JSON list of outlines, each a list of [lat, lon].
stdout: JSON list of [simple, across_km] per outline: simple is shapely's
is_simple of the closed ring, across_km the largest distance between two
corners. The plane: about the mean point, east scaled by the cosine of the
mean latitude, metres on a sphere of radius 6378137.
"""
import itertools
import json
import math
import sys

from shapely.geometry import LinearRing

R = 6378137.0


def local(points):
    v = math.fsum(p[0] for p in points) / len(points)
    t = math.fsum(p[1] for p in points) / len(points)
    w = math.cos(math.radians(v))
    return [(math.radians(p[1] - t) * R * w, math.radians(p[0] - v) * R) for p in points]


def check(points):
    xy = local(points)
    across = max(math.dist(a, b) for a, b in itertools.combinations(xy, 2))
    return [LinearRing(xy).is_simple, across / 1000.0]


print(json.dumps([check(outline) for outline in json.load(sys.stdin)]))
