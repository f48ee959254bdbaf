"""Stand-in elevation service on a free loopback port.

Usage: elevation_stub.py LOG [PLAN] [GROUND]

Prints the port on its first line and stops when its standard input reaches end
of file. Each input line is a new PLAN: requests count from 0 again, the log
starts empty, and "ready" is printed once it holds. Every request is logged to
LOG as one JSON line: {"path", "query", "locations" ([[lat, lon], ...] as sent),
"t" (monotonic seconds)}.

GET /v1/<dataset>?locations=lat,lon|lat,lon answers {"status": "OK",
"results": [{"elevation": h, "location": {...}}, ...]} with
h = a + b * lat + c * lon, where GROUND is "a,b,c" (default "0,1000,1").

PLAN is a JSON list; item i changes the answer to request i (0-based):
  "status": text to send instead of "OK"
  "drop": number of results left off the end
  "null": indices whose elevation is null
  "text": indices whose elevation is a text
  "heights": {"index": h} elevations to send instead (a negative index counts
             from the end of the batch)
  "http": HTTP status to answer with (body "failed")
  "body": raw body to send instead
  "pad": number of spaces added after the JSON answer
"""
import json
import sys
import threading
import time
import urllib.parse

from stub_server import QuietHandler, serve_until_input_ends

LOCK = threading.Lock()
STATE = {"count": 0}


def main():
    log_path = sys.argv[1]
    STATE["plan"] = json.loads(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else []
    a, b, c = (float(x) for x in (sys.argv[3] if len(sys.argv) > 3 else "0,1000,1").split(","))

    class Handler(QuietHandler):

        def do_GET(self):
            path, _, query = self.path.partition("?")
            fields = urllib.parse.parse_qs(query, keep_blank_values=True)
            raw = fields.get("locations", [""])[0]
            locations = []
            for pair in raw.split("|") if raw else []:
                lat, lon = pair.split(",")
                locations.append([float(lat), float(lon)])
            with LOCK:
                index = STATE["count"]
                STATE["count"] += 1
                with open(log_path, "a") as log:
                    log.write(json.dumps({"path": path, "query": query, "locations": locations,
                                          "t": time.monotonic()}) + "\n")
                plan = STATE["plan"]
            step = plan[index] if index < len(plan) else {}
            if "http" in step:
                self.answer(step["http"], b"failed")
                return
            if "body" in step:
                self.answer(200, step["body"].encode())
                return
            results = []
            for i, (lat, lon) in enumerate(locations):
                height = a + b * lat + c * lon
                if i in step.get("null", []):
                    height = None
                elif i in step.get("text", []):
                    height = "high"
                for key, value in step.get("heights", {}).items():
                    if int(key) % len(locations) == i:
                        height = value
                results.append({"elevation": height, "location": {"lat": lat, "lng": lon}})
            if step.get("drop"):
                results = results[: len(results) - step["drop"]]
            body = {"status": step.get("status", "OK"), "results": results}
            self.answer(200, json.dumps(body).encode() + b" " * step.get("pad", 0))

    def new_plan(line):
        with LOCK:
            STATE["plan"] = json.loads(line)
            STATE["count"] = 0
            open(log_path, "w").close()
        print("ready", flush=True)

    serve_until_input_ends(Handler, on_line=new_plan)


if __name__ == "__main__":
    main()
