"""How far points lie outside a polygon, with shapely.

Reads one JSON object on stdin, {"area": [[x, y], ...], "points": [[x, y], ...]},
in metres of one plane, and prints the largest distance of a point outside
the area from it (0 when every point lies inside or on it).
"""
import json
import sys

from shapely.geometry import Point, Polygon

job = json.load(sys.stdin)
area = Polygon(job["area"])
print(json.dumps(max([area.distance(Point(p)) for p in job["points"]] + [0.0])))
