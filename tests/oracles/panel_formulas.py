#!/usr/bin/env python3
"""The settings panel's formulas, computed independently with exact decimals.

Reads JSON {"cams": catalogue, "gsd": [parameter objects], "shutters": [d]}
from stdin and prints {"gsd": [cap or null], "shutters": [text]}. A cap is
null when the unrounded value lies within 1e-7 of a multiple of 0.05, where
binary floating point may round either way.
"""
import json
import sys
from decimal import ROUND_FLOOR, ROUND_HALF_UP, Decimal

STEP = Decimal("0.05")


def value(params, key, unset):
    v = params.get(key)
    return unset if v is None or v == "" else float(v)


def gsd_cap(params, cams):
    cam = cams.get(params.get("camera")) or cams.get("hasselblad") or {}
    focal = cam.get("focal") or 5
    h = min(value(params, "altitude", 60), value(params, "max_agl", 120))
    g = Decimal(cam.get("sensor_w") or 0) * Decimal(h) / (Decimal(focal) * Decimal(cam.get("img_w") or 1)) * 100
    o = Decimal(min(value(params, "front_overlap", 80), value(params, "side_overlap", 70)))
    raw = g * Decimal("0.9") / max(Decimal("0.05"), 1 - o / 100)
    steps = raw / STEP
    if abs(steps - steps.to_integral_value()) < Decimal("1e-7") * 20:
        return None
    floored = steps.to_integral_value(rounding=ROUND_FLOOR) * STEP
    return float(max(Decimal("0.1"), floored))


def plain(d, places):
    text = str(d.quantize(Decimal(1).scaleb(-places), rounding=ROUND_HALF_UP))
    return text.rstrip("0").rstrip(".") if "." in text else text


def shutter_text(d):
    d = Decimal(str(d))
    if d >= Decimal("1.25"):
        return "1/" + plain(d, 2)
    return plain(1 / d, 1) + " s"


def main():
    data = json.load(sys.stdin)
    json.dump({
        "gsd": [gsd_cap(p, data["cams"]) for p in data["gsd"]],
        "shutters": [shutter_text(d) for d in data["shutters"]],
    }, sys.stdout)


if __name__ == "__main__":
    main()
