"""What GDAL's ogrinfo finds in a KML file.

argv[1]: the file. Prints one line per layer in ogrinfo's order: the layer
name, then the counts of point, line and polygon features, tab-separated.
"""
import re
import subprocess
import sys

out = subprocess.run(["ogrinfo", "-al", "-q", sys.argv[1]], check=True, capture_output=True,
                     text=True).stdout
layers = []
for line in out.splitlines():
    m = re.match(r"^Layer name: (.*)$", line)
    if m:
        layers.append([m.group(1), 0, 0, 0])
        continue
    stripped = line.strip()
    for k, prefix in ((1, "POINT"), (2, "LINESTRING"), (3, "POLYGON")):
        if stripped.startswith(prefix + " ") and layers:
            layers[-1][k] += 1
for name, points, lines, polygons in layers:
    print(f"{name}\t{points}\t{lines}\t{polygons}")
