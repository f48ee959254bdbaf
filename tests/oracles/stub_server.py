"""What every loopback stub of the tests shares: a quiet handler base that answers
JSON, and the run loop that prints the port first and stops at end of input, so a
stub never outlives its test. A stub may take orders, one per input line."""
import http.server
import sys
import threading


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve_until_input_ends(handler, wrap=None, on_line=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if wrap:
        wrap(server)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if on_line:
        for line in sys.stdin:
            on_line(line)
    else:
        sys.stdin.read()
    server.shutdown()
