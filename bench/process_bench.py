#!/usr/bin/env python3
"""Whole-process timings of the command line: `quorvane plan` and
`quorvane export` on a 10 ha area map and on the 10 km2 oblique area map
fixture, each the best and the median of a few runs, with the peak memory of
the process. Prints figures; judging them is for the reader.

Usage: bench/process_bench.py [path/to/quorvane] [runs]
"""
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
OBLIQUE = ROOT / "tests" / "data" / "requests" / "oblique_area_10km2.json"


def square_request(side_m):
    """An area map of a square with defaults only, where the oblique map lies."""
    lat0, lon0 = 35.955, 14.36
    dlat = side_m / 111320.0
    dlon = side_m / (111320.0 * math.cos(math.radians(lat0)))
    ring = [[lat0, lon0], [lat0 + dlat, lon0], [lat0 + dlat, lon0 + dlon], [lat0, lon0 + dlon]]
    return {"polygon": ring, "takeoff": [lat0 - 0.0005, lon0 - 0.0005],
            "params": {"mission_type": "grid"}}


def run_once(argv):
    """Wall time in seconds and peak resident memory in MiB of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(argv), child.returncode, err.strip()))
    return elapsed, usage.ru_maxrss / 1024.0


def measure(label, argv, runs):
    samples = [run_once(argv) for _ in range(runs)]
    times = [t for t, _ in samples]
    peak = max(m for _, m in samples)
    print("process: %-28s best %7.1f ms, median %7.1f ms (%d runs), peak memory %6.1f MiB"
          % (label, min(times) * 1000, statistics.median(times) * 1000, runs, peak))
    return min(times)


def main():
    program = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/quorvane")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print("process: load average %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    with tempfile.TemporaryDirectory() as tmp:
        small = os.path.join(tmp, "area_10ha.json")
        with open(small, "w") as f:
            json.dump(square_request(316.0), f)
        out = os.path.join(tmp, "out.zip")
        measure("plan, 10 ha area map", [program, "plan", small], runs)
        measure("export, 10 ha area map", [program, "export", small, out], runs)
        plan = measure("plan, 10 km2 oblique map", [program, "plan", str(OBLIQUE)], runs)
        export = measure("export, 10 km2 oblique map", [program, "export", str(OBLIQUE), out], runs)
        print("process: export / plan, 10 km2 oblique map (best runs): %.2f" % (export / plan))


if __name__ == "__main__":
    main()
