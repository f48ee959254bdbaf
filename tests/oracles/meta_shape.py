#!/usr/bin/env python3
"""Reads a meta reply on stdin and prints its shape as JSON:
{"top": [keys], "defaults": [[key, type]...], "cameras": {id: [keys]},
 "drones": {id: [keys]}, "camera_values": {id: {key: value}} for the
 constants, "drone_values": likewise, and "vid_max": {id: [labels]}}.
Types are the JSON kinds: number, int (a number written without fraction
or exponent), bool, str, list, object, null.
"""
import json
import re
import sys

raw = sys.stdin.read()


def kind(v, text=None):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, str):
        return "str"
    if isinstance(v, list):
        return "list"
    if isinstance(v, dict):
        return "object"
    return "null"


meta = json.loads(raw, object_pairs_hook=lambda pairs: pairs)
top = [k for k, _ in meta]
d = dict(meta)
defaults = [[k, kind(v)] for k, v in d["defaults"]]
# Whole numbers must be written without a fraction: find each default's text.
for entry in defaults:
    m = re.search(r'"%s":(-?[0-9.eE+-]+)[,}]' % re.escape(entry[0]), raw)
    if m and entry[1] == "number" and re.fullmatch(r"-?[0-9]+", m.group(1)):
        entry[1] = "int"
cameras = {cid: [k for k, _ in cam] for cid, cam in d["cameras"]}
drones = {did: [k for k, _ in dr] for did, dr in d["drones"]}
camera_values = {cid: {k: v for k, v in cam if k in ("iso_min", "iso_max", "base_iso")} for cid, cam in d["cameras"]}
drone_values = {did: {k: v for k, v in dr if k in ("pitch_min", "waypoints", "enum", "sub")} for did, dr in d["drones"]}
vid_max = {cid: [k for k, _ in dict(cam)["vid_max"]] for cid, cam in d["cameras"]}
print(json.dumps({"top": top, "defaults": defaults, "cameras": cameras, "drones": drones,
                  "camera_values": camera_values, "drone_values": drone_values, "vid_max": vid_max,
                  "rc": d["rc"], "drone_order": d["drone_order"], "version": d["version"],
                  "brand_length": len(d["brand"]), "tiles": d["tiles"]}))
