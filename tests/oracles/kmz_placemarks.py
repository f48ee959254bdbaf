"""Counts the Placemark elements of a mission KMZ's wpmz/waylines.wpml with
Python's zipfile and XML parser, and prints the droneEnumValue if there is one.

  kmz_placemarks.py FILE  ->  "<count> <droneEnumValue or ->"
"""
import sys
import xml.etree.ElementTree as ET
import zipfile

KML = "{http://www.opengis.net/kml/2.2}"

with zipfile.ZipFile(sys.argv[1]) as z:
    root = ET.fromstring(z.read("wpmz/waylines.wpml"))
count = sum(1 for _ in root.iter(KML + "Placemark"))
enum = "-"
for element in root.iter():
    if element.tag.endswith("}droneEnumValue"):
        enum = element.text.strip()
        break
print(count, enum)
