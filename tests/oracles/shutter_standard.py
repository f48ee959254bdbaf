"""The camera's shutter setting nearest to each needed shutter, and the
"Shutter" line of each exported ZIP's summary.

stdin: {"needs": [denominator, ...], "zips": [path, ...]}
stdout: {"standard": [denominator or the need itself, ...], "summary": [line, ...]}

The nearest setting is the one closest in stops (log2 of the time ratio),
the faster one on a tie; a need more than half a third-stop beyond the
fastest (1/8000 s) or the slowest (10 s) setting has no setting near it.
"""
import json
import math
import sys
import zipfile
from fractions import Fraction

# The camera's settings as exposure times in seconds.
FRACTIONS = ["8000", "6400", "5000", "4000", "3200", "2500", "2000", "1600", "1250", "1000", "800", "640",
             "500", "400", "320", "240", "200", "160", "120", "100", "80", "60", "50", "40", "30", "25",
             "20", "15", "12.5", "10", "8", "6.25", "5", "4", "3", "2.5", "2", "1.6", "1.3"]
SECONDS = ["1", "1.3", "1.6", "2", "2.5", "3", "3.2", "4", "5", "6", "8", "10"]
TIMES = [1 / Fraction(d) for d in FRACTIONS] + [Fraction(s) for s in SECONDS]


def denominator(time):
    # Whole seconds are kept as 1/t to 4 decimals, as the settings store them.
    d = 1 / time
    return float(d) if time < 1 else round(float(d), 4)


def nearest(need):
    t = 1 / need
    stops = [abs(math.log2(t / float(s))) for s in TIMES]
    best = min(range(len(TIMES)), key=lambda i: (stops[i], TIMES[i]))
    if stops[best] > 1 / 6 and (t < min(TIMES) or t > max(TIMES)):
        return need
    return denominator(TIMES[best])


def summary_line(path):
    with zipfile.ZipFile(path) as z:
        name = next(n for n in z.namelist() if n.endswith("_summary.txt"))
        for line in z.read(name).decode("utf-8").splitlines():
            if line.startswith("Shutter"):
                return line
    return None


data = json.load(sys.stdin)
json.dump({"standard": [nearest(n) for n in data.get("needs", [])],
           "summary": [summary_line(p) for p in data.get("zips", [])]}, sys.stdout)
