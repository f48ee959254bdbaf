# Reads one JSON object on stdin and prints its keys in document order, one per
# line, each followed by a tab and the value re-encoded by Python's json.
import json
import sys

sys.stdout.reconfigure(encoding="utf-8")

pairs = json.loads(sys.stdin.read(), object_pairs_hook=lambda items: items)
for key, value in pairs:
    if isinstance(value, list) and value and isinstance(value[0], tuple):
        value = dict(value)
    print(key + "\t" + json.dumps(value, ensure_ascii=False, sort_keys=True))
