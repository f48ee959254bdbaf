#!/usr/bin/env python3
"""Checks the figures of mission summaries against the plans' statistics.

  check INPUTS FILE...

INPUTS is written by the test: per summary file name, the plan's "stats", its
"missions" as [waypoints, photos, seconds, metres], and for a chain the same
for each named part under "plans". Every figure on a line this checker knows
is read back and compared with the statistic it stands for, within half a unit
of its last printed digit. Prints "ok FILE" or one "FAIL FILE: ..." line per
wrong figure.
"""
import json
import os
import re
import sys

NUM = r"(-?[0-9]+(?:\.[0-9]+)?)"

# Label, pattern of the rest of the line, and per group the statistic and the
# factor from the statistic to the printed unit.
LINES = [
    ("Area", NUM + r" ha", [("area_ha", 1)]),
    ("Flight height", NUM + r" m ", [("altitude_m", 1)]),
    ("GSD", NUM + r" cm/px", [("gsd_cm", 1)]),
    ("Surface GSD", NUM + r" cm/px", [("surface_gsd_cm", 1)]),
    ("Spacing", r"lines " + NUM + r" m, photos " + NUM + r" m",
     [("line_spacing_m", 1), ("photo_spacing_m", 1)]),
    ("Capture", r"\w+, " + NUM + r" m/s, one photo every " + NUM + r" s",
     [("speed_ms", 1), ("photo_interval_s", 1)]),
    ("Photos", NUM + r" \(~" + NUM + r" GB JPEG / ~" + NUM + r" GB DNG\)",
     [("photos", 1), ("storage_gb_jpeg", 1), ("storage_gb_dng", 1)]),
    ("Flight", NUM + r" mission\(s\)/batteries, " + NUM + r" waypoints, " + NUM + r" min, " + NUM
     + r" km, " + NUM + r" m/s",
     [("missions", 1), ("waypoints", 1), ("total_time_min", 1), ("distance_km", 1), ("speed_ms", 1)]),
    ("Flight", NUM + r" mission\(s\), " + NUM + r" waypoints, " + NUM + r" min incl\. transit",
     [("missions", 1), ("waypoints", 1), ("total_time_min", 1)]),
    ("Shot", NUM + r" s, " + NUM + r" m path, avg " + NUM + r" m/s, max " + NUM + r" m/s, " + NUM
     + r" keyframes",
     [("duration_s", 1), ("length_m", 1), ("avg_speed", 1), ("max_speed", 1), ("keyframes", 1)]),
    ("Wind", NUM + r" \u00d7 the calm-air battery use", [("wind_factor", 1)]),
    ("Missions", NUM + r" flown back to back, " + NUM + r" flight\(s\)/batteries, " + NUM + r" photos, "
     + NUM + r" min, " + NUM + r" km",
     [("chain_n", 1), ("missions", 1), ("photos", 1), ("total_time_min", 1), ("distance_km", 1)]),
]
# One mission or flight: waypoints, optional photos, minutes, kilometres.
MISSION = re.compile(r"  (?:Mission|Flight) ([0-9]+): (?:.* - )?" + NUM + r" wp, (?:" + NUM
                     + r" photos, )?" + NUM + r" min, " + NUM + r" km$")


def decimals(text):
    return len(text.split(".")[1]) if "." in text else 0


def agrees(text, value):
    return isinstance(value, (int, float)) and abs(float(text) - value) <= 0.5 * 10 ** -decimals(text) + 1e-9


def check_block(lines, plan, where, problems):
    stats = plan.get("stats") or {}
    missions = plan.get("missions") or []
    for line in lines:
        m = MISSION.match(line)
        if m:
            k = int(m.group(1)) - 1
            if k >= len(missions):
                problems.append("%s: %r names mission %d of %d" % (where, line, k + 1, len(missions)))
                continue
            wp, photos, seconds, metres = missions[k]
            figures = [(m.group(2), wp, "waypoints"), (m.group(3), photos, "photos"),
                       (m.group(4), seconds / 60.0, "minutes"), (m.group(5), metres / 1000.0, "km")]
            for text, value, field in figures:
                if text is not None and not agrees(text, value):
                    problems.append("%s mission %d %s is %s, expected %r" % (where, k + 1, field, text, value))
            continue
        if " : " not in line:
            continue
        label, rest = (part.strip() for part in line.split(" : ", 1))
        forms = [(pattern, keys) for name, pattern, keys in LINES if name == label]
        figures = rest[:1].isdigit() or rest[:1] == "-"
        if forms and figures and not any(re.match(pattern, rest) for pattern, _ in forms):
            problems.append("%s %s line not understood: %r" % (where, label, rest))
        for pattern, keys in forms:
            found = re.match(pattern, rest)
            if not found:
                continue
            for text, (key, factor) in zip(found.groups(), keys):
                value = stats.get(key)
                value = value * factor if isinstance(value, (int, float)) else value
                if not agrees(text, value):
                    problems.append("%s %s %s is %s, expected %r" % (where, label, key, text, value))
            break


def check_file(path, plan):
    problems = []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    blocks = re.split(r"^-{20,}$", text, flags=re.M)
    for block in blocks:
        lines = block.strip("\n").split("\n")
        header = re.fullmatch(r"\[(.*)\]", lines[0]) if lines else None
        if header:
            part = (plan.get("plans") or {}).get(header.group(1))
            if part is None:
                problems.append("part %r is not in the plan" % header.group(1))
                continue
            check_block(lines[1:], part, "[%s]" % header.group(1), problems)
        else:
            check_block(lines, plan, "summary", problems)
    return problems


def main():
    if len(sys.argv) < 4 or sys.argv[1] != "check":
        sys.exit(__doc__)
    with open(sys.argv[2]) as f:
        inputs = json.load(f)
    for path in sys.argv[3:]:
        problems = check_file(path, inputs[os.path.basename(path)])
        for p in problems:
            print("FAIL %s: %s" % (path, p))
        if not problems:
            print("ok " + path)


if __name__ == "__main__":
    main()
