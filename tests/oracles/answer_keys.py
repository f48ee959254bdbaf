"""Strict reading of a plan answer with Python's json module.

Reads the answer on stdin, refuses NaN/Infinity and repeated keys, and prints
one line per object kind with its keys in document order:
  top, scene, mission (first mission), sim (first trace found), coverage,
  group (first group), groups_by, idle (first idle fix), odm, preset.
Prints "missing <kind>" where the answer has no such object.
"""
import json
import sys


def no_constants(name):
    raise ValueError("non-JSON number " + name)


def ordered(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated key in " + ",".join(keys))
    return pairs


def keys(pairs):
    return ",".join(k for k, _ in pairs)


def get(pairs, key):
    for k, v in pairs:
        if k == key:
            return v
    return None


def main():
    answer = json.load(sys.stdin, object_pairs_hook=ordered, parse_constant=no_constants)
    lines = [("top", answer), ("scene", get(answer, "scene"))]
    missions = get(answer, "missions")
    lines.append(("mission", missions[0] if missions else None))
    sim = next((get(m, "sim") for m in missions if get(m, "sim") is not None), None)
    lines.append(("sim", sim))
    lines.append(("coverage", get(answer, "coverage")))
    groups = get(answer, "groups")
    lines.append(("group", groups[0] if groups else None))
    lines.append(("groups_by", get(answer, "groups_by")))
    idle = get(answer, "autofix_idle")
    lines.append(("idle", idle[0] if idle else None))
    odm = get(answer, "odm_options")
    lines.append(("odm", odm))
    lines.append(("preset", get(odm, "balanced") if odm else None))
    for name, value in lines:
        if isinstance(value, list):
            print(name + ": " + keys(value))
        else:
            print("missing " + name)


main()
