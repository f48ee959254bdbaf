"""Area centroid of a lat/lon ring with shapely, in a plane about the mean point.

stdin: JSON list of rings, each a list of [lat, lon].
stdout: JSON list of [lat, lon] centroids, one per ring.
The plane: east scaled by the cosine of the mean latitude, degrees.
"""
import json
import math
import sys

from shapely.geometry import Polygon



def centroid(points):
    v = math.fsum(p[0] for p in points) / len(points)
    t = math.fsum(p[1] for p in points) / len(points)
    w = math.cos(math.radians(v))
    c = Polygon([((p[1] - t) * w, p[0] - v) for p in points]).centroid
    return [v + c.y, t + c.x / w]


print(json.dumps([centroid(ring) for ring in json.load(sys.stdin)]))
