"""Reads plan answers as the page and the pilot read them: which missions the
mission list draws red, and which ones the warnings say are over a battery.

stdin: {"outline": [[lat, lon], ...],
        "cases": [{"label": "...", "answer": "<path of a plan answer>",
                   "site": [lat, lon]}, ...]}
stdout: one object per case, in order:
  {"label", "error": the refusal or null,
   "red": the numbers of the missions whose bar is red (battery_pct above 100,
          or no number), as the list titles them ("Mission 3", "Flight 2"),
   "named": the numbers of missions named one by one as over a battery, in the
            order said, repeats kept,
   "counted": how many missions the launch-site texts count as over,
   "inside": whether the launch site lies inside the outline (shapely),
   "nearer": every text that tells the pilot to move nearer the area}
"""
import json
import re
import sys

from shapely.geometry import Point, Polygon

NAMED = re.compile(r"^(?:Mission|Flight) (\d+): ")
BUDGET = re.compile(r" exceeds the [0-9.]+ min (battery budget|a battery allows in this wind)")
COUNTED = re.compile(r"(?:(\d+) of \d+|all (\d+)|the) (?:missions?|flights?) exceeds? the ")


def red(answer):
    out = []
    chain = False
    for i, m in enumerate(answer["missions"]):
        names = m.get("names")
        chain = chain or bool(names)
        number = i + 1 if names else (m.get("num") or i + 1)
        pct = m.get("battery_pct")
        if pct is None or not pct <= 100:
            out.append(number)
    return out


def said(warnings):
    named = []
    counted = 0
    for w in warnings:
        m = NAMED.match(w)
        if m and BUDGET.search(w):
            named.append(int(m.group(1)))
            continue
        c = COUNTED.search(w)
        if c and "launch site" in w:
            counted += int(c.group(1) or c.group(2) or 1)
    return named, counted


def main():
    job = json.load(sys.stdin)
    outline = Polygon([(lon, lat) for lat, lon in job["outline"]])
    results = []
    for case in job["cases"]:
        with open(case["answer"], encoding="utf-8") as f:
            answer = json.load(f)
        lat, lon = case["site"]
        result = {"label": case["label"], "error": answer.get("error"),
                  "inside": outline.contains(Point(lon, lat)), "red": [], "named": [], "counted": 0}
        texts = [answer["error"]] if "error" in answer else answer["warnings"]
        result["nearer"] = [t for t in texts if "nearer the area" in t]
        if "error" not in answer:
            result["red"] = red(answer)
            result["named"], result["counted"] = said(answer["warnings"])
        results.append(result)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
