"""Key order and list lengths of a video plan's JSON objects.

Reads a JSON object on stdin whose values are objects (statistics, preview,
...). Every object is read with object_pairs_hook, so repeated keys show up.
Prints {name: {"keys": [...], "lengths": {key: length of list values}}}.
"""
import json
import sys

doc = json.load(sys.stdin, object_pairs_hook=lambda pairs: pairs)
out = {}
for name, value in doc:
    keys = [k for k, _ in value]
    lengths = {k: len(v) for k, v in value if isinstance(v, list)}
    out[name] = {"keys": keys, "lengths": lengths}
json.dump(out, sys.stdout)
