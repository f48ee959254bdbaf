"""Loopback stand-in for an Overpass interpreter.

Arguments: folders of recorded answers. A POST to /<name> answers <name>.json from the first
folder holding it; /busy answers HTTP 429, /html answers a page that is not JSON. Every POST is
logged, and GET /log answers the log as JSON (method, path, content type, user agent and the
decoded form field `data`). Prints the port on its first line and stops at end of input.
"""
import json
import os
import sys
import threading
import urllib.parse

from stub_server import QuietHandler, serve_until_input_ends

FOLDERS = sys.argv[1:]
LOG = []
LOCK = threading.Lock()


class Handler(QuietHandler):

    def do_GET(self):
        if self.path == "/log":
            with LOCK:
                self.answer(200, json.dumps(LOG).encode())
        else:
            self.answer(404, b"{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("ascii")
        form = urllib.parse.parse_qs(raw, keep_blank_values=True)
        with LOCK:
            LOG.append({
                "method": "POST",
                "path": self.path,
                "content_type": self.headers.get("Content-Type", ""),
                "user_agent": self.headers.get("User-Agent", ""),
                "data": form.get("data", [None])[0],
            })
        name = self.path.lstrip("/")
        if name == "busy":
            return self.answer(429, b'{"remark": "rate limited"}')
        if name == "html":
            return self.answer(200, b"<html><body>runtime error</body></html>")
        for folder in FOLDERS:
            path = os.path.join(folder, name + ".json")
            if "/" not in name and os.path.isfile(path):
                with open(path, "rb") as f:
                    return self.answer(200, f.read())
        self.answer(404, b"{}")


def main():
    serve_until_input_ends(Handler)


if __name__ == "__main__":
    main()
