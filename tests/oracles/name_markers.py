"""Reads plan answers for markers the page would turn into buttons.

stdin: {"cases": [{"label": "...", "answer": "<path of a plan answer>",
                   "inner": "<the hostile name's marker text between its brackets>"}, ...]}
stdout: one object per case, in order:
  {"label", "error": the refusal or null,
   "made_of_name": every message (warnings and the refusal) holding a
                   bracketed marker whose text is the name's,
   "quoted": whether some message quotes the name's marker text at all}
"""
import json
import re
import sys

MARKER = re.compile("\u27e8((?:fix|fixed|pick):[^\u27e9]*)\u27e9")


def main():
    job = json.load(sys.stdin)
    out = []
    for case in job["cases"]:
        with open(case["answer"], encoding="utf-8") as f:
            answer = json.loads(f.read())
        error = answer.get("error")
        texts = list(answer.get("warnings") or []) + ([error] if error else [])
        inner = case["inner"]
        out.append({
            "label": case["label"],
            "error": error,
            "made_of_name": [t for t in texts if any(m == inner for m in MARKER.findall(t))],
            "quoted": any(inner in t for t in texts),
        })
    json.dump(out, sys.stdout)


main()
