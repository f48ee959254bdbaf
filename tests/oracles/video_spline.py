"""Samples of a video path's spline, computed with scipy's CubicHermiteSpline.

Reads a JSON list of shots on stdin, each {"keys": [[x, y, z], ...],
"closed": bool, "tension": c}. The spline is parametrised by cumulative chord length, so the
Hermite tangent at a key point is the same direction vector on both sides:
tangent m_i = c * (K[i+1] - K[i-1]) / (|K[i] - K[i-1]| + |K[i+1] - K[i]|)
(one-sided at the ends of an open path, cyclic for a closed ring). Each
segment of chord l gets max(6, ceil(l / 0.4)) samples at equal parameter
steps, and the path ends with its final key point. Prints, per shot, the samples as a
JSON list of [x, y, z].
"""
import json
import math
import sys

import numpy as np
from scipy.interpolate import CubicHermiteSpline


def sample_shot(shot):
    keys = np.array(shot["keys"], dtype=float)
    closed = bool(shot["closed"])
    c = min(max(float(shot["tension"]), 0.0), 1.0)
    n = len(keys)

    def dist(a, b):
        return float(np.linalg.norm(keys[b] - keys[a]))

    tangents = np.zeros_like(keys)
    for i in range(n):
        if not closed and i == 0:
            tangents[i] = c * (keys[1] - keys[0]) / max(dist(0, 1), 1e-9)
        elif not closed and i == n - 1:
            tangents[i] = c * (keys[n - 1] - keys[n - 2]) / max(dist(n - 2, n - 1), 1e-9)
        else:
            prev, nxt = (i - 1) % n, (i + 1) % n
            tangents[i] = c * (keys[nxt] - keys[prev]) / max(dist(prev, i) + dist(i, nxt), 1e-9)

    order = list(range(n)) + ([0] if closed else [])
    knots = keys[order]
    slopes = tangents[order]
    chords = [float(np.linalg.norm(knots[i + 1] - knots[i])) for i in range(len(order) - 1)]
    params = np.concatenate([[0.0], np.cumsum(chords)])
    spline = CubicHermiteSpline(params, knots, slopes, axis=0)

    where = []
    for i, l in enumerate(chords):
        m = max(6, math.ceil(l / 0.4 - 1e-9))
        where.extend(params[i] + l * j / m for j in range(m))
    samples = spline(np.array(where)).tolist()
    samples.append(knots[-1].tolist())
    return samples


json.dump([sample_shot(shot) for shot in json.load(sys.stdin)], sys.stdout)
