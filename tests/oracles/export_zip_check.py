"""Reads an export ZIP and a plan answer with Python's zipfile, json and XML parser.

argv[1]: the export ZIP; argv[2] (optional): the plan answer JSON of the same
request. Prints one JSON object: "bad" (testzip result of the outer archive),
"entries" (names in order), "kmz" (per mission KMZ: "name", "bad", "inner"
names, "well_formed" per inner document, "placemarks" in waylines.wpml) and,
with an answer, "waypoints" (per mission, from the answer) and "sim_ok"
(every mission's "sim" lists have one length, "T" a number).
"""
import io
import json
import sys
import zipfile
import xml.etree.ElementTree as ET

KML = "{http://www.opengis.net/kml/2.2}"


def well_formed(data):
    try:
        return ET.fromstring(data)
    except ET.ParseError:
        return None


report = {"kmz": []}
with zipfile.ZipFile(sys.argv[1]) as zf:
    report["bad"] = zf.testzip()
    report["entries"] = [i.filename for i in zf.infolist()]
    for info in zf.infolist():
        if info.filename.endswith("_summary.txt"):
            report["summary"] = zf.read(info).decode("utf-8")
        if not info.filename.endswith(".kmz"):
            continue
        with zipfile.ZipFile(io.BytesIO(zf.read(info))) as inner:
            item = {"name": info.filename, "bad": inner.testzip(),
                    "inner": [n.filename for n in inner.infolist()], "well_formed": []}
            for name in item["inner"]:
                root = well_formed(inner.read(name))
                item["well_formed"].append(root is not None)
                if name == "wpmz/waylines.wpml" and root is not None:
                    item["placemarks"] = len(root.findall(".//" + KML + "Placemark"))
            report["kmz"].append(item)

if len(sys.argv) > 2:
    with open(sys.argv[2], encoding="utf-8") as f:
        answer = json.load(f)
    report["waypoints"] = [m["waypoints"] for m in answer["missions"]]
    ok = True
    for m in answer["missions"]:
        sim = m.get("sim")
        if sim is None or not isinstance(sim.get("T"), (int, float)):
            ok = False
            continue
        lengths = {len(sim[k]) for k in ("t", "s", "hd", "pt")}
        ok = ok and len(lengths) == 1 and sim["t"] == sorted(sim["t"])
    report["sim_ok"] = ok
print(json.dumps(report))
