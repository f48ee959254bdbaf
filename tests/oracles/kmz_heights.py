"""Reads the waypoint heights of mission files with Python's zipfile and XML parser.

argv[1]: an export ZIP (its KMZ entries are read) or one KMZ. Prints one JSON
object: "heights", per KMZ the list of its wpml:executeHeight values in
wpmz/waylines.wpml, in document order.
"""
import io
import json
import sys
import zipfile
import xml.etree.ElementTree as ET

WPML = "{http://www.dji.com/wpmz/1.0.6}"

def kmz_heights(data):
    with zipfile.ZipFile(io.BytesIO(data)) as kmz:
        root = ET.fromstring(kmz.read("wpmz/waylines.wpml"))
    found = []
    for element in root.iter():
        if element.tag.endswith("}executeHeight"):
            found.append(float(element.text))
    return found

with open(sys.argv[1], "rb") as f:
    data = f.read()
heights = []
with zipfile.ZipFile(io.BytesIO(data)) as outer:
    names = [i.filename for i in outer.infolist()]
    if "wpmz/waylines.wpml" in names:
        heights.append(kmz_heights(data))
    else:
        for name in names:
            if name.endswith(".kmz"):
                heights.append(kmz_heights(outer.read(name)))
print(json.dumps({"heights": heights}))
