"""Flight time of a rest-to-rest leg by integrating the speed profile.

Reads lines "d v a" on stdin and prints one time per line. The drone speeds
up at a, cruises at v and brakes at a so that it stops at the end; the time
is the integral of ds / speed(s) over the leg, with
speed(s) = min(v, sqrt(2 a s), sqrt(2 a (d - s))).
"""
import math
import sys

from scipy.integrate import quad


def leg_time(d, v, a):
    if d <= 0 or v <= 0:
        return 0.0

    def inverse_speed(s):
        speed = min(v, math.sqrt(2 * a * s), math.sqrt(2 * a * (d - s)))
        return 1.0 / speed if speed > 0 else 0.0

    ramp = v * v / (2 * a)
    breaks = sorted({p for p in (ramp, d - ramp, d / 2) if 0 < p < d})
    edges = [0.0] + breaks + [d]
    total = 0.0
    for lo, hi in zip(edges, edges[1:]):
        part, _ = quad(inverse_speed, lo, hi, limit=400, epsabs=1e-12, epsrel=1e-12)
        total += part
    return total


for line in sys.stdin:
    if line.strip():
        d, v, a = map(float, line.split())
        print(repr(leg_time(d, v, a)))
