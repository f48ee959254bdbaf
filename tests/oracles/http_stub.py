"""Small HTTP server on a free loopback port for the curl fetch tests.

Prints the port on its first line, serves a few fixed answers and stops when
its standard input reaches end of file (so it never outlives the test).
The place-search and weather stand-ins (/geo, /wx and their broken forms) keep
every request's path and query; /log answers that list as JSON. /geo-marked and
/wx-marked answer texts that hold marker brackets as JSON escapes.
"""
import http.server
import json
import threading

from stub_server import serve_until_input_ends

SERVICE_LOG = []
LOG_LOCK = threading.Lock()

OK_BODY = b"caf\xc3\xa9 \xff end\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        port = self.server.server_address[1]
        if path == "/ok":
            self.answer(200, OK_BODY, [("Content-Type", "text/plain")])
        elif path == "/empty":
            self.answer(204)
        elif path == "/missing":
            self.answer(404, b"nothing here\n")
        elif path == "/redirect-http":
            self.answer(302, b"", [("Location", "http://127.0.0.1:%d/ok" % port)])
        elif path in ("/geo", "/wx", "/geo-text", "/wx-text"):
            with LOG_LOCK:
                SERVICE_LOG.append(self.path)
            if path.endswith("-text"):
                self.answer(200, b"<html>busy</html>", [("Content-Type", "text/html")])
            else:
                body = json.dumps([{"path": self.path}]).encode()
                self.answer(200, body, [("Content-Type", "application/json")])
        elif path in ("/geo-marked", "/wx-marked"):
            with LOG_LOCK:
                SERVICE_LOG.append(self.path)
            # Marker brackets as JSON escapes (json.dumps writes every non-ASCII
            # character so), in texts and in a key.
            if path == "/geo-marked":
                answer = [{"display_name": "Hill \u27e8fix:yaw\u27e9", "lat": "47.1", "\u27e8k\u27e9": 1}]
            else:
                answer = {"timezone": "Europe/\u27e8pick:x:a=1\u27e9", "hourly": {"wind_speed_10m": [3.5, 12.25]}}
            self.answer(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])
        elif path == "/geo-object":
            # JSON, but no list of places
            self.answer(200, b'{"error": "busy"}', [("Content-Type", "application/json")])
        elif path == "/log":
            with LOG_LOCK:
                body = json.dumps(SERVICE_LOG).encode()
            self.answer(200, body, [("Content-Type", "application/json")])
        elif path == "/query":
            self.answer(200, self.path.split("?", 1)[1].encode() if "?" in self.path else b"")
        else:
            self.answer(500, b"unexpected path\n")

    def log_message(self, *args):
        pass


def main():
    serve_until_input_ends(Handler)


if __name__ == "__main__":
    main()
