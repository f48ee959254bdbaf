#!/usr/bin/env python3
"""Independent checks of mission documents and mission KMZ files.

  doc (FILE COUNT)...  checks WPML documents (template.kml or waylines.wpml), each
                   to hold COUNT waypoints; prints "ok FILE" or one
                   "FAIL FILE: ..." line per problem
  kmz FILE         prints the archive's testzip() result ("None" when every CRC
                   matches) and then the entry names in archive order

Written from the flight app's published WPML format, sharing nothing with the
writer under test.
"""
import math
import re
import sys
import zipfile

from lxml import etree

KML = "http://www.opengis.net/kml/2.2"

ENUMS = {
    "waypointTurnMode": {
        "coordinateTurn",
        "toPointAndStopWithDiscontinuityCurvature",
        "toPointAndStopWithContinuityCurvature",
        "toPointAndPassWithContinuityCurvature",
    },
    "waypointHeadingMode": {"followWayline", "manually", "fixed", "smoothTransition", "towardPOI"},
    "waypointHeadingPathMode": {"clockwise", "counterClockwise", "followBadArc"},
    "actionTriggerType": {"reachPoint", "betweenAdjacentPoints", "multipleTiming", "multipleDistance"},
    "actionActuatorFunc": {
        "takePhoto", "startRecord", "stopRecord", "focus", "zoom", "customDirName",
        "gimbalRotate", "rotateYaw", "hover", "gimbalEvenlyRotate", "accurateShoot",
        "orientedShoot", "panoShot", "recordPointCloud",
    },
    "actionGroupMode": {"sequence", "parallel"},
    "finishAction": {"goHome", "noAction", "autoLand", "gotoFirstWaypoint"},
    "exitOnRCLost": {"goContinue", "executeLostAction"},
    "executeRCLostAction": {"goBack", "landing", "hover"},
    "gimbalPitchMode": {"manual", "usePointSetting"},
    "aircraftPathMode": {"clockwise", "counterClockwise"},
    "flyToWaylineMode": {"safely", "pointToPoint"},
    "gimbalRotateMode": {"absoluteAngle", "relativeAngle"},
    "gimbalHeadingYawBase": {"aircraft", "north"},
}

# Elements whose text must be a plain decimal number.
NUMBERS = {
    "index", "executeHeight", "height", "ellipsoidHeight", "waypointSpeed", "waypointHeadingAngle",
    "waypointTurnDampingDist", "useStraightLine", "gimbalPitchAngle", "actionGroupId",
    "actionGroupStartIndex", "actionGroupEndIndex", "actionTriggerParam", "actionId",
    "gimbalPitchRotateAngle", "hoverTime", "aircraftHeading", "takeOffSecurityHeight",
    "globalTransitionalSpeed", "autoFlightSpeed", "globalHeight", "distance", "duration",
    "waypointGimbalPitchAngle", "droneEnumValue", "droneSubEnumValue", "createTime", "updateTime",
}
PLAIN_NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?")


def local(tag):
    return tag.rsplit("}", 1)[-1]


def check_doc(path, count):
    problems = []
    root = etree.parse(path).getroot()
    if root.tag != "{%s}kml" % KML:
        problems.append("root is %s" % root.tag)
    wpml = root.nsmap.get("wpml")
    if not wpml or not wpml.startswith("http://www.dji.com/wpmz/"):
        problems.append("wpml namespace %r" % wpml)
    for el in root.iter():
        if not isinstance(el.tag, str):
            continue
        name = local(el.tag)
        text = (el.text or "").strip()
        if name in ENUMS and text not in ENUMS[name]:
            problems.append("%s has %r" % (name, text))
        if name in NUMBERS:
            if not PLAIN_NUMBER.fullmatch(text) or not math.isfinite(float(text)):
                problems.append("%s is not a plain number: %r" % (name, text))
        if name == "takeOffSecurityHeight" and PLAIN_NUMBER.fullmatch(text):
            if not 1.2 <= float(text) <= 1500:
                problems.append("takeOffSecurityHeight %s outside [1.2, 1500]" % text)
    placemarks = root.findall(".//{%s}Placemark" % KML)
    if len(placemarks) != count:
        problems.append("%d placemarks, expected %d" % (len(placemarks), count))
    n = len(placemarks)
    action_ids = []
    group_ids = []
    for k, pm in enumerate(placemarks):
        coords = pm.find("{%s}Point/{%s}coordinates" % (KML, KML)).text.split(",")
        lon, lat = float(coords[0]), float(coords[1])
        if len(coords) != 2 or not (-180 <= lon <= 180 and -90 <= lat <= 90):
            problems.append("placemark %d coordinates %r" % (k, coords))
        index = pm.find("{%s}index" % wpml)
        if index is None or index.text != str(k):
            problems.append("placemark %d has index %r" % (k, None if index is None else index.text))
        height = pm.find("{%s}height" % wpml)
        if height is not None and height.text != pm.find("{%s}ellipsoidHeight" % wpml).text:
            problems.append("placemark %d heights differ" % k)
        if height is None and pm.find("{%s}executeHeight" % wpml) is None:
            problems.append("placemark %d has no height" % k)
        for group in pm.findall("{%s}actionGroup" % wpml):
            group_ids.append(int(group.find("{%s}actionGroupId" % wpml).text))
            start = int(group.find("{%s}actionGroupStartIndex" % wpml).text)
            end = int(group.find("{%s}actionGroupEndIndex" % wpml).text)
            if not (start == k and start <= end <= n - 1):
                problems.append("group at %d runs %d..%d" % (k, start, end))
            trigger = group.find("{%s}actionTrigger" % wpml)
            kind = trigger.find("{%s}actionTriggerType" % wpml).text
            param = trigger.find("{%s}actionTriggerParam" % wpml)
            if kind in ("multipleTiming", "multipleDistance"):
                if param is None or not float(param.text) > 0:
                    problems.append("group at %d: %s without a positive parameter" % (k, kind))
            elif param is not None:
                problems.append("group at %d: %s with a parameter" % (k, kind))
            actions = group.findall("{%s}action" % wpml)
            if not actions:
                problems.append("group at %d is empty" % k)
            for action in actions:
                action_ids.append(int(action.find("{%s}actionId" % wpml).text))
    for label, ids in (("action", action_ids), ("group", group_ids)):
        if any(b <= a for a, b in zip(ids, ids[1:])):
            problems.append("%s ids not unique and ascending: %r" % (label, ids))
    return problems


def main():
    mode = sys.argv[1]
    if mode == "doc":
        args = sys.argv[2:]
        for path, count in zip(args[::2], args[1::2]):
            problems = check_doc(path, int(count))
            for p in problems:
                print("FAIL %s: %s" % (path, p))
            if not problems:
                print("ok " + path)
    elif mode == "kmz":
        with zipfile.ZipFile(sys.argv[2]) as archive:
            print(archive.testzip())
            for info in archive.infolist():
                print(info.filename)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
