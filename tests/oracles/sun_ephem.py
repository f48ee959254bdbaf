#!/usr/bin/env python3
"""The sun's position and day events from PyEphem, without refraction.

Reads JSON {"points": [{"ms", "lat", "lon"}], "days": [{"ms", "lat", "lon", "threshold"}]}
from stdin. Prints {"points": [{"alt", "az"}], "days": [{"transit_ms", "transit_alt",
"rise_ms", "set_ms"}]}: for a day, the first transit after its start time ms and the first
times after ms that the sun's centre rises above and sets below the threshold altitude
(null when it never crosses it that day). Angles in degrees, times in Unix milliseconds.
"""
import json
import math
import sys
from datetime import datetime, timezone

import ephem

UNIX_EPOCH = ephem.Date(datetime(1970, 1, 1))


def to_date(ms):
    return ephem.Date(datetime.fromtimestamp(ms / 1000.0, timezone.utc).replace(tzinfo=None))


def to_ms(date):
    return round((float(date) - float(UNIX_EPOCH)) * 86400000.0)


def observer(lat, lon, ms):
    obs = ephem.Observer()
    obs.lat = str(lat)
    obs.lon = str(lon)
    obs.elevation = 0
    obs.pressure = 0  # no refraction
    obs.date = to_date(ms)
    return obs


def position(item):
    obs = observer(item["lat"], item["lon"], item["ms"])
    sun = ephem.Sun(obs)
    return {"alt": math.degrees(sun.alt), "az": math.degrees(sun.az)}


def crossing(obs, sun, method):
    try:
        return to_ms(method(sun, use_center=True))
    except (ephem.AlwaysUpError, ephem.NeverUpError):
        return None


def day(item):
    obs = observer(item["lat"], item["lon"], item["ms"])
    sun = ephem.Sun()
    transit = obs.next_transit(sun)
    obs_at = observer(item["lat"], item["lon"], to_ms(transit))
    transit_alt = math.degrees(ephem.Sun(obs_at).alt)
    obs.horizon = str(item["threshold"])
    return {
        "transit_ms": to_ms(transit),
        "transit_alt": transit_alt,
        "rise_ms": crossing(obs, sun, obs.next_rising),
        "set_ms": crossing(obs, sun, obs.next_setting),
    }


def main():
    data = json.load(sys.stdin)
    json.dump({"points": [position(p) for p in data.get("points", [])],
               "days": [day(d) for d in data.get("days", [])]}, sys.stdout)


if __name__ == "__main__":
    main()
