#!/usr/bin/env python3
"""Checks the numbers in mission documents against what the test asked for.

  check INPUTS TABLE FILE...

INPUTS is written by the test from its own mission records: the local plane
(origin and metres per degree), and per mission its waypoints as local
[x, y, z, heading, gimbal pitch], the cruise speed, the template's global
height and the mission's distance and duration. TABLE (tests/data/wpml/
expected.json) holds the values that follow from the flying rules rather than
straight from a record, reviewed by hand (its "_why" says how): per placemark the speed, heading
and turn modes, every action with its parameters and every action group with
its range and trigger, and per mission the config values.

Each FILE is NAME.template.kml or NAME.waylines.wpml. Positions are taken back
to the test's local plane through PROJ's cct, not by the writer's arithmetic.
Prints "ok FILE", or one "FAIL FILE: placemark K FIELD ..." line per wrong
value.
"""
import json
import math
import os
import subprocess
import sys

from lxml import etree

KML = "http://www.opengis.net/kml/2.2"

# Parameters every action of ours carries with one value: the gimbal never
# rolls or yaws on its own and every action addresses the main payload.
FIXED = {
    "payloadPositionIndex": "0",
    "useGlobalPayloadLensIndex": "0",
    "gimbalHeadingYawBase": "aircraft",
    "gimbalRotateMode": "absoluteAngle",
    "gimbalPitchRotateEnable": "1",
    "gimbalRollRotateEnable": "0",
    "gimbalRollRotateAngle": "0",
    "gimbalYawRotateEnable": "0",
    "gimbalYawRotateAngle": "0",
    "gimbalRotateTimeEnable": "0",
    "gimbalRotateTime": "0",
}
POSITION_TOLERANCE_M = 0.01  # coordinates are written to 1e-8 degrees, about 1 mm
CONFIG = ("flyToWaylineMode", "finishAction", "exitOnRCLost", "executeRCLostAction",
          "takeOffSecurityHeight", "globalTransitionalSpeed", "droneEnumValue",
          "droneSubEnumValue")


def local(tag):
    return tag.rsplit("}", 1)[-1]


def child_text(el, ns, name):
    found = el.find("{%s}%s" % (ns, name))
    return None if found is None else (found.text or "").strip()


def action_text(action, ns, problems, where):
    """'func name=value ...' with the fixed parameters checked and left out."""
    func = child_text(action, ns, "actionActuatorFunc")
    params = action.find("{%s}actionActuatorFuncParam" % ns)
    parts = [func]
    for p in [] if params is None else params:
        if not isinstance(p.tag, str):
            continue
        name, text = local(p.tag), (p.text or "").strip()
        if name in FIXED:
            if text != FIXED[name]:
                problems.append("%s %s %s is %r, expected %r" % (where, func, name, text, FIXED[name]))
        else:
            parts.append("%s=%s" % (name, text))
    return " ".join(parts)


def group_text(group, ns):
    trigger = group.find("{%s}actionTrigger" % ns)
    text = "%s-%s %s %s" % (
        child_text(group, ns, "actionGroupStartIndex"), child_text(group, ns, "actionGroupEndIndex"),
        child_text(group, ns, "actionGroupMode"), child_text(trigger, ns, "actionTriggerType"))
    param = child_text(trigger, ns, "actionTriggerParam")
    return text if param is None else text + " " + param


def to_plane(plane, lonlats):
    """Longitude/latitude pairs to the test's local plane, through cct."""
    mlat, mlon = plane["m_per_deg_lat"], plane["m_per_deg_lon"]
    # An equidistant cylindrical plane whose degree of latitude is mlat metres
    # and whose degree of longitude is mlon metres at the origin.
    radius = mlat * 180.0 / math.pi
    lat_ts = math.degrees(math.acos(mlon / mlat))
    op = ["+proj=pipeline", "+step", "+proj=unitconvert", "+xy_in=deg", "+xy_out=rad", "+step",
          "+proj=eqc", "+lat_0=%r" % plane["lat0"], "+lon_0=%r" % plane["lon0"],
          "+lat_ts=%r" % lat_ts, "+R=%r" % radius]
    text = "".join("%.10f %.10f 0 0\n" % (lon, lat) for lon, lat in lonlats)
    done = subprocess.run(["cct", "-d", "6"] + op, input=text, capture_output=True, text=True,
                          check=True)
    return [tuple(float(v) for v in line.split()[:2]) for line in done.stdout.splitlines()
            if line.strip()]


def near(a, b, tolerance):
    return a is not None and b is not None and abs(float(a) - float(b)) <= tolerance


def same_angle(a, b, tolerance):
    return a is not None and abs(wrap180(float(a) - float(b))) <= tolerance


def wrap180(angle):
    a = math.fmod(angle + 180.0, 360.0)
    if a < 0:
        a += 360.0
    return a - 180.0


def check_file(path, inputs, table):
    base = os.path.basename(path)
    name, form = base.split(".")[0], base.split(".")[1]
    template = form == "template"
    given = inputs["missions"][name]
    expected = table[name]
    problems = []
    root = etree.parse(path).getroot()
    ns = root.nsmap.get("wpml")

    def mission_value(field, found, want, tolerance=None):
        if tolerance is None and found != want or tolerance is not None and not near(found, want, tolerance):
            shown = float(want) if tolerance is not None else want
            problems.append("mission %s is %r, expected %r" % (field, found, shown))

    config = root.find(".//{%s}missionConfig" % ns)
    for field in CONFIG:
        found = next((e.text for e in config.iter("{%s}%s" % (ns, field))), None)
        mission_value(field, found, expected["config"][field])
    folder = root.find(".//{%s}Folder" % KML)
    mission_value("autoFlightSpeed", child_text(folder, ns, "autoFlightSpeed"), given["speed"], 0.005)
    if template:
        mission_value("globalHeight", child_text(folder, ns, "globalHeight"), given["global_height"], 0.005)
        mission_value("gimbalPitchMode", child_text(folder, ns, "gimbalPitchMode"), expected["gimbal_pitch_mode"])
    else:
        mission_value("distance", child_text(folder, ns, "distance"), given["distance"], 0.05)
        mission_value("duration", child_text(folder, ns, "duration"), given["duration"], 0.5)

    placemarks = folder.findall("{%s}Placemark" % KML)
    waypoints = given["waypoints"]
    rows = expected["placemarks"]
    if not len(placemarks) == len(waypoints) == len(rows):
        problems.append("%d placemarks, %d waypoints asked for, %d rows in the table"
                        % (len(placemarks), len(waypoints), len(rows)))
        return problems
    lonlats = []
    for pm in placemarks:
        coords = pm.find("{%s}Point/{%s}coordinates" % (KML, KML)).text.split(",")
        lonlats.append((float(coords[0]), float(coords[1])))
    plane = to_plane(inputs["plane"], lonlats)
    for k, (pm, wp, row) in enumerate(zip(placemarks, waypoints, rows)):
        x, y, z, heading, pitch = wp
        where = "placemark %d" % k

        def value(field, found, want, tolerance=None, agree=near):
            ok = agree(found, want, tolerance) if tolerance is not None else found == want
            if not ok:
                shown = float(want) if tolerance is not None else want
                problems.append("%s %s is %r, expected %r" % (where, field, found, shown))

        px, py = plane[k]
        if math.hypot(px - x, py - y) > POSITION_TOLERANCE_M:
            problems.append("%s position is %.3f, %.3f m in the local plane (%s, %s), expected %.3f, %.3f"
                            % (where, px, py, lonlats[k][0], lonlats[k][1], x, y))
        if template:
            value("height", child_text(pm, ns, "height"), z, 0.005)
            value("ellipsoidHeight", child_text(pm, ns, "ellipsoidHeight"), z, 0.005)
            value("gimbalPitchAngle", child_text(pm, ns, "gimbalPitchAngle"), pitch, 0.05)
        else:
            value("executeHeight", child_text(pm, ns, "executeHeight"), z, 0.005)
        value("waypointSpeed", child_text(pm, ns, "waypointSpeed"), row["speed"], 0.005)
        heading_param = pm.find("{%s}waypointHeadingParam" % ns)
        value("waypointHeadingAngle", child_text(heading_param, ns, "waypointHeadingAngle"),
              wrap180(heading), 0.05, same_angle)
        value("waypointHeadingMode", child_text(heading_param, ns, "waypointHeadingMode"),
              row["heading_mode"])
        value("waypointHeadingPathMode", child_text(heading_param, ns, "waypointHeadingPathMode"),
              row["heading_path"])
        turn = pm.find("{%s}waypointTurnParam" % ns)
        value("waypointTurnMode", child_text(turn, ns, "waypointTurnMode"), row["turn_mode"])
        value("waypointTurnDampingDist", child_text(turn, ns, "waypointTurnDampingDist"),
              row["turn_damping"], 0.005)
        groups = pm.findall("{%s}actionGroup" % ns)
        value("action groups", [group_text(g, ns) for g in groups], row["groups"])
        actions = [action_text(a, ns, problems, where) for g in groups
                   for a in g.findall("{%s}action" % ns)]
        value("actions", actions, row["actions"])
    return problems


def main():
    if len(sys.argv) < 5 or sys.argv[1] != "check":
        sys.exit(__doc__)
    with open(sys.argv[2]) as f:
        inputs = json.load(f)
    with open(sys.argv[3]) as f:
        table = json.load(f)
    for path in sys.argv[4:]:
        problems = check_file(path, inputs, table)
        for p in problems:
            print("FAIL %s: %s" % (path, p))
        if not problems:
            print("ok " + path)


if __name__ == "__main__":
    main()
