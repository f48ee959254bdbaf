"""Depth of field by the textbook thin-lens formulas, for checking focus advice.

Reads {"sensor_w": mm, "focal": mm, "width": px, "f_num": N, "distances": [m, ...]}
on stdin. The circle of confusion is two pixels of the sensor width. Prints
{"coc_um", "hyperfocal_m", "near": [m], "far": [m or null when infinite]} with
H = f^2 / (N c) + f, near = s (H - f) / (H + s - 2 f), far = s (H - f) / (H - s).
"""
import json
import sys

q = json.load(sys.stdin)
f = q["focal"] / 1000.0
c = 2.0 * q["sensor_w"] / q["width"] / 1000.0
H = f * f / (q["f_num"] * c) + f
near, far = [], []
for s in q["distances"]:
    near.append(s * (H - f) / (H + s - 2 * f))
    far.append(s * (H - f) / (H - s) if s < H else None)
json.dump({"coc_um": c * 1e6, "hyperfocal_m": H, "near": near, "far": far}, sys.stdout)
