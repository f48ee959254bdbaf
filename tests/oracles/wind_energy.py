#!/usr/bin/env python3
"""Wind factor of photo lines, computed from the energy model on its own.

Reads one JSON object on stdin:
  {"wind_speed": w, "wind_dir": degrees the wind blows from,
   "speed": m/s of waypoints without their own and of the hops between lines,
   "accel": m/s^2 as the request gives it, "allowance": s added to each hop,
   "lines": [{"time_s": the line's planned time,
              "waypoints": [[east, north, up, speed or null], ...]}, ...]}
and prints the factor.

The model: flying at airspeed h for t seconds costs t * (1 + 0.0006 h^3);
holding position in a wind of w m/s is flying at airspeed w; the airspeed is
the length of the ground velocity less the wind's velocity. The lines are
flown in order: each leg between waypoints at the speed of the waypoint it
leaves, for distance / speed seconds; whatever else of a line's planned time
is held in place. Between lines the drone flies straight at the default speed
(distance / speed seconds) and holds for the rest of the hop's time (a leg
from rest to rest, plus the allowance). The factor is the energy in the wind
over the energy in calm air, at least 1.
"""
import json
import math
import sys


def power(airspeed):
    return 1.0 + 0.0006 * airspeed ** 3


def hop_time(d, v, accel):
    """A straight leg from rest to rest: accelerate, cruise at v, brake."""
    a = 2.0 if accel == 0 else max(accel, 0.5)
    if d <= 0 or v <= 0:
        return 0.0
    if d < v * v / a:
        return 2.0 * math.sqrt(d / a)
    return d / v + v / a


def main():
    job = json.load(sys.stdin)
    w = job["wind_speed"]
    theta = math.radians(job["wind_dir"])
    # Wind from theta: the air moves towards theta + 180 degrees.
    wind = (-w * math.sin(theta), -w * math.cos(theta), 0.0)
    default_speed = job["speed"]
    energy = {"wind": 0.0, "calm": 0.0}

    def fly(start, end, v, seconds):
        d = math.dist(start, end)
        ground = [(e - s) / d * v for s, e in zip(start, end)] if d > 1e-6 else [0.0, 0.0, 0.0]
        air = [g - m for g, m in zip(ground, wind)]
        energy["wind"] += seconds * power(math.hypot(*air))
        energy["calm"] += seconds * power(v)

    def hold(seconds):
        energy["wind"] += seconds * power(w)
        energy["calm"] += seconds

    previous = None
    for line in job["lines"]:
        points = [p[:3] for p in line["waypoints"]]
        if not points:
            continue
        if previous is not None:
            d = math.dist(previous, points[0])
            moving = d / default_speed
            fly(previous, points[0], default_speed, moving)
            hold(max(0.0, hop_time(d, default_speed, job["accel"]) + job["allowance"] - moving))
        moving_total = 0.0
        for here, there in zip(line["waypoints"], line["waypoints"][1:]):
            v = here[3] if here[3] is not None else default_speed
            seconds = math.dist(here[:3], there[:3]) / v
            moving_total += seconds
            fly(here[:3], there[:3], v, seconds)
        hold(max(0.0, line["time_s"] - moving_total))
        previous = points[-1]
    print(repr(max(1.0, energy["wind"] / max(1e-9, energy["calm"]))))


if __name__ == "__main__":
    main()
