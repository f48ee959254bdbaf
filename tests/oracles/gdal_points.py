#!/usr/bin/env python3
"""Points of the first polygon (outer ring), else of the first line, as ogrinfo reads
a vector file. argv[1]: the file. stdout: "kind" then one "lat lon" line per point."""
import re
import subprocess
import sys

out = subprocess.run(["ogrinfo", "-al", "-q", sys.argv[1]], check=True, capture_output=True, text=True).stdout
for kind, pattern in (("polygon", r"^\s*POLYGON(?: Z)? \(\(([^)]*)\)"), ("line", r"^\s*LINESTRING(?: Z)? \(([^)]*)\)")):
    m = re.search(pattern, out, re.M)
    if m:
        print(kind)
        for point in m.group(1).split(","):
            lon, lat = point.split()[:2]
            print(repr(float(lat)), repr(float(lon)))
        break
